#!/usr/bin/env bash
# Builds the test programs with a sanitizer into build-KIND/ and runs the tests that can run there.
#   scripts/sanitize.sh KIND [all|build|test]   (default all: build, then test)
#   scripts/sanitize.sh address   AddressSanitizer with UndefinedBehaviorSanitizer: the unit and
#                                 integration tests of our C++ (not the window shell's, the page's
#                                 browser tests, the end-to-end run or the Windows cross-build)
#   scripts/sanitize.sh thread    ThreadSanitizer: the tests whose threads are all ours (see below)
# Expects what scripts/build.sh installs (packages, node_modules).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:?address or thread}
step=${2:-all}
dir="$top/build-$kind"
case "$step" in
all | build | test) ;;
*)
  echo "usage: $0 address|thread [all|build|test]" >&2
  exit 2
  ;;
esac

case "$kind" in
address)
  # The browser tests (ui) and the end-to-end run (e2e) drive the non-instrumented Chromium and a
  # whole program with several of them; the page tests test the page, not our C++. The window
  # shell's tests (shell, startup) would build the whole Qt WebEngine program again, whose own
  # Chromium frees objects by a base without a virtual destructor: too slow for every run, and
  # nothing of ours that the other tests miss.
  targets=(app_state_test bundle_offer_test color_test downloads_folder_test file_io_test
           file_receiver_test host_engine_state_test host_engine_stop_test message_queue_test
           permissions_test relay_test
           remote_input_test runtime_test signaling_test system_test utf8_test video_loop_test
           encoder_test host_engine_test host_engine_burst_test rtc_test rtc_data_channel_test
           rtc_key_frame_test sdp_text_test rtc_guards_test x11_capturer_test x11_primary_monitor_test
           xtest_input_simulator_test aiortc_viewer_test)
  exclude='^(ui|e2e|windows)$'
  # A memory bound the sanitizer's own quarantine of freed blocks would break, and the programs
  # not built here.
  skip='ASlowHandlerHoldsTheSenderBack|_NOT_BUILT$|^(Shell|Startup|Configuration|EmbeddedAssets)'
  # Leak checks run in a step of their own after these tests (below): the programs of GLib's and
  # GStreamer's need the slow unwinder, which would make the timed tests here miss their marks.
  # Set before the build too: the build lists each program's tests by running it.
  export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  ;;
thread)
  # First the programs whose every thread runs instrumented code: the run-time, signaling, the
  # relay, the commands and their dispatcher with doubles, UTF-8, conversion, files and access
  # tables. Then the video loop (with x264's threads), the host engine's sessions over the relay,
  # and the WebRTC layer and the host engine whole with webrtcbin and a real Chromium viewer (in a
  # process of its own), which load GLib and GStreamer: those are not built with ThreadSanitizer, so
  # their own locking is invisible to it; ignore_noninstrumented_modules keeps it from checking what
  # they do, and tests/tsan.supp leaves out the races with one side inside them. X11 and Qt stay
  # out.
  targets=(runtime_test signaling_test relay_test app_state_test utf8_test color_test
           file_receiver_test downloads_folder_test permissions_test remote_input_test file_io_test
           system_test video_loop_test host_engine_state_test rtc_test host_engine_test)
  exclude=''
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$top/tests/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
  ;;
*)
  echo "usage: $0 address|thread" >&2
  exit 2
  ;;
esac

if [[ $step != test ]]; then
  # -Og: the sanitizers' findings with little of the optimiser's build time: the Asio coroutine
  # files, most of the build, take a third less than at -O1, and the code keeps most of -O1's
  # passes (it drops those that merge or move variables).
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1" \
    -DQB_SANITIZE="$kind" -DQB_BUILD_GROUP="$(IFS=';'; echo "${targets[*]}")" ${QB_CMAKE_ARGS:-}
  cmake --build "$dir" -j"${QB_BUILD_JOBS:-$(nproc)}" --target qb_build_group
fi
if [[ $step == build ]]; then
  exit 0
fi

cd "$dir"
if [[ "$kind" == address ]]; then
  # Instrumented browsers and pipelines are several times slower: no more of them at once than
  # there are cores, or a small machine misses their deadlines.
  cores=$(nproc)
  ctest --output-on-failure --timeout 900 -j"${QB_TEST_JOBS:-$((cores < 4 ? cores : 4))}" \
    -LE "$exclude" -E "$skip"
  # LeakSanitizer over a loop of sessions (twenty real WebRTC sessions with a Chromium viewer in a
  # row), over the run-time, signaling and the relay whole, and over the host engine's states with
  # doubles (its sessions, reconnects and video tasks). tests/lsan.supp names only what GLib,
  # GStreamer (with its OpenSSL), Fontconfig and the sanitizer keep until exit. GLib has no frame
  # pointers, so the fast unwinder stops at g_malloc and every GLib allocation would look alike: the
  # slow one finds who asked.
  failed=()
  for run in "rtc_test:RtcWithChromium.TwentySessions*" "runtime_test:*" "signaling_test:*" \
    "relay_test:*" "host_engine_state_test:*"; do
    program=${run%%:*}
    echo "== $program ${run#*:} (LeakSanitizer)"
    ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0${ASAN_OPTIONS#detect_leaks=0}" \
      LSAN_OPTIONS="suppressions=$top/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
      "./$program" --gtest_brief=1 --gtest_filter="${run#*:}" || failed+=("$program")
  done
  if ((${#failed[@]})); then
    echo "failed under LeakSanitizer: ${failed[*]}" >&2
    exit 1
  fi
else
  # One program at a time: each runs its tests in-process, much slower under ThreadSanitizer.
  failed=()
  for t in "${targets[@]}"; do
    echo "== $t (ThreadSanitizer)"
    "./$t" --gtest_brief=1 || failed+=("$t")
  done
  if ((${#failed[@]})); then
    echo "failed under ThreadSanitizer: ${failed[*]}" >&2
    exit 1
  fi
fi
