#include "signaling/signaling.hpp"

#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

namespace qb::signaling {

using json = nlohmann::json; // std::map objects: keys are written in byte order

namespace {

// Compact; text that is not valid UTF-8 is replaced rather than thrown over.
std::string write_compact(const json &value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json optional_text(const std::optional<std::string> &v) { return v ? json(*v) : json(nullptr); }

// The JSON value of a whole text, or a discarded value when the text is not JSON.
json parse_whole(std::string_view text) {
  if (!json_reader_can_take(text))
    return json(json::value_t::discarded);
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::optional<IceCandidateInit> candidate_init_from(const json &v) {
  if (!v.is_object())
    return std::nullopt;
  auto c = v.find("candidate");
  if (c == v.end() || !c->is_string())
    return std::nullopt;
  IceCandidateInit init{c->get<std::string>(), std::nullopt, std::nullopt, std::nullopt};

  auto read_text = [&](const char *key, std::optional<std::string> &out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null())
      return true;
    if (!it->is_string())
      return false;
    out = it->get<std::string>();
    return true;
  };
  if (!read_text("sdpMid", init.sdp_mid))
    return std::nullopt;
  if (!read_text("usernameFragment", init.username_fragment))
    return std::nullopt;

  auto index = v.find("sdpMLineIndex");
  if (index != v.end() && !index->is_null()) {
    // An integer 0..65535 (also written "-0"); fractions and other types are refused.
    if (!index->is_number_integer())
      return std::nullopt;
    bool in_range = index->is_number_unsigned() ? index->get<std::uint64_t>() <= 65535
                                                : index->get<std::int64_t>() == 0;
    if (!in_range)
      return std::nullopt;
    init.sdp_mline_index = static_cast<std::uint16_t>(index->get<std::uint64_t>());
  }
  return init;
}

} // namespace

std::string answer_message(std::string_view sdp) {
  json m = json::object();
  m["type"] = "answer";
  m["sdp"] = std::string(sdp);
  return write_compact(m);
}

std::string candidate_message(const IceCandidateInit &init) {
  json inner = json::object();
  inner["candidate"] = init.candidate;
  inner["sdpMid"] = optional_text(init.sdp_mid);
  inner["sdpMLineIndex"] = init.sdp_mline_index ? json(*init.sdp_mline_index) : json(nullptr);
  inner["usernameFragment"] = optional_text(init.username_fragment);
  json m = json::object();
  m["candidate"] = std::move(inner);
  return write_compact(m);
}

std::string host_candidate_message(std::string_view candidate) {
  return candidate_message({std::string(candidate), std::string(), 0, std::nullopt});
}

std::optional<IceCandidateInit> read_candidate_init(std::string_view json_text) {
  json v = parse_whole(json_text);
  if (v.is_discarded())
    return std::nullopt;
  return candidate_init_from(v);
}

IncomingMessage classify_incoming(std::string_view text) {
  json v = parse_whole(text);
  if (v.is_discarded())
    return IgnoredMessage{IgnoreReason::not_json};
  if (!v.is_object())
    return IgnoredMessage{IgnoreReason::not_object};

  if (auto sdp = v.find("sdp"); sdp != v.end()) {
    auto type = v.find("type");
    bool is_offer =
        type != v.end() && type->is_string() && type->get_ref<const std::string &>() == "offer";
    if (!is_offer)
      return IgnoredMessage{IgnoreReason::not_an_offer};
    return OfferMessage{sdp->is_string() ? sdp->get<std::string>() : std::string()};
  }
  if (auto c = v.find("candidate"); c != v.end())
    return CandidateMessage{candidate_init_from(*c)};
  return IgnoredMessage{IgnoreReason::no_rule};
}

rt::Async<void> signaling_writer(rt::Receiver<std::string> rx, WebSocketWriteHalf write) {
  for (;;) {
    std::optional<std::string> text = co_await rx.receive();
    if (!text)
      break; // every sender gone and nothing left
    Result<void> written = co_await write.write_text(*text);
    if (!written)
      break; // the error is dropped: nobody is told the writer ended
  }
  // Later and waiting sends fail from here on; queued texts are dropped.
  rx.close();
}

} // namespace qb::signaling
