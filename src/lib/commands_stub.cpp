// Stand-ins until the host engine provides the commands: each answers a clear error.
#include "lib/commands.hpp"

namespace qb {

rt::Async<Result<nlohmann::json>> start_host(AppState &) {
  co_return fail("start_host is not available in this build");
}

rt::Async<Result<nlohmann::json>> send_file_to_client(std::string, AppState &) {
  co_return fail("send_file_to_client is not available in this build");
}

} // namespace qb
