#pragma once
// The viewer's input events ("input-channel") injected through the session's input simulator.
#include "platform/input_simulator.hpp"
#include "rtc/data_channel.hpp"
#include "runtime/sync.hpp"

#include <memory>
#include <string_view>

namespace qb {

// One per session: its simulator behind an asynchronous mutex, held for one event at a time.
using InputHandle = std::shared_ptr<rt::AsyncLocked<std::unique_ptr<InputSimulator>>>;

// Used when the display size cannot be read.
inline constexpr std::int32_t FALLBACK_DISPLAY_WIDTH = 1920;
inline constexpr std::int32_t FALLBACK_DISPLAY_HEIGHT = 1080;

// A new simulator with the default settings, or the error that prevented opening it.
Result<std::unique_ptr<InputSimulator>> create_input_simulator();

InputHandle make_input_handle(std::unique_ptr<InputSimulator> simulator);

// The key for a browser key name: a named key, the one character of the name, or '?'.
Key key_from_name(std::string_view name);

// The job for one message of an input channel (text or binary, read as UTF-8 JSON). It injects at
// most one event and reports nothing.
rt::Async<void> handle_input_message(InputHandle input, rtc::DataMessage message);

// A data-channel message handler that runs handle_input_message for each message.
rtc::DataChannel::MessageHandler input_message_handler(InputHandle input);

} // namespace qb
