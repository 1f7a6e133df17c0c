#include "rtc/bundle_offer.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace qb::rtc {
namespace {

struct Line {
  std::string text;   // without its line ending
  std::string ending; // "\r\n", "\n" or "" for a last line without one
};

std::vector<Line> split_lines(std::string_view sdp) {
  std::vector<Line> lines;
  while (!sdp.empty()) {
    std::size_t end = sdp.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back({std::string(sdp), ""});
      break;
    }
    std::size_t text_end = end > 0 && sdp[end - 1] == '\r' ? end - 1 : end;
    lines.push_back({std::string(sdp.substr(0, text_end)),
                     std::string(sdp.substr(text_end, end + 1 - text_end))});
    sdp.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> attribute(const std::vector<Line> &lines, std::size_t begin,
                                     std::size_t end, std::string_view key) {
  for (std::size_t i = begin; i < end; ++i)
    if (lines[i].text.starts_with(key))
      return lines[i].text.substr(key.size());
  return std::nullopt;
}

struct Section {
  std::size_t begin, end; // [begin, end) of lines, begin at the "m=" line
  std::string mid;
};

} // namespace

std::string share_bundle_transport(std::string_view sdp) {
  std::vector<Line> lines = split_lines(sdp);
  std::size_t first_media = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].text.starts_with("m=")) {
      first_media = i;
      break;
    }

  // mid -> the tag of its BUNDLE group
  std::map<std::string, std::string> tag_of;
  for (std::size_t i = 0; i < first_media; ++i) {
    if (!lines[i].text.starts_with("a=group:BUNDLE"))
      continue;
    std::istringstream in(lines[i].text.substr(14));
    std::string tag;
    for (std::string mid; in >> mid;) {
      if (tag.empty())
        tag = mid;
      tag_of.emplace(mid, tag);
    }
  }
  if (tag_of.empty())
    return std::string(sdp);

  std::vector<Section> sections;
  for (std::size_t i = first_media; i < lines.size(); ++i) {
    if (lines[i].text.starts_with("m="))
      sections.push_back({i, i + 1, {}});
    else
      sections.back().end = i + 1;
  }
  for (auto &s : sections)
    s.mid = attribute(lines, s.begin, s.end, "a=mid:").value_or("");

  auto session_ufrag = attribute(lines, 0, first_media, "a=ice-ufrag:");
  auto session_pwd = attribute(lines, 0, first_media, "a=ice-pwd:");
  struct Credentials {
    std::optional<std::string> ufrag, pwd;
  };
  std::map<std::string, Credentials> tag_credentials;
  for (const auto &s : sections) {
    auto t = tag_of.find(s.mid);
    if (s.mid.empty() || t == tag_of.end() || t->second != s.mid)
      continue;
    Credentials c{attribute(lines, s.begin, s.end, "a=ice-ufrag:"),
                  attribute(lines, s.begin, s.end, "a=ice-pwd:")};
    if (!c.ufrag)
      c.ufrag = session_ufrag;
    if (!c.pwd)
      c.pwd = session_pwd;
    tag_credentials.emplace(s.mid, c);
  }

  std::string out;
  out.reserve(sdp.size());
  auto emit = [&out](const Line &l) { out += l.text + l.ending; };
  for (std::size_t i = 0; i < first_media; ++i)
    emit(lines[i]);
  for (const auto &s : sections) {
    auto t = s.mid.empty() ? tag_of.end() : tag_of.find(s.mid);
    auto c = t == tag_of.end() || t->second == s.mid ? tag_credentials.end()
                                                     : tag_credentials.find(t->second);
    if (c == tag_credentials.end() || !c->second.ufrag || !c->second.pwd) {
      for (std::size_t i = s.begin; i < s.end; ++i)
        emit(lines[i]);
      continue;
    }
    std::vector<Line> kept;
    bool has_ufrag = false, has_pwd = false;
    for (std::size_t i = s.begin; i < s.end; ++i) {
      const Line &l = lines[i];
      if (l.text.starts_with("a=candidate:"))
        continue;
      if (l.text.starts_with("a=ice-ufrag:")) {
        kept.push_back({"a=ice-ufrag:" + *c->second.ufrag, l.ending});
        has_ufrag = true;
      } else if (l.text.starts_with("a=ice-pwd:")) {
        kept.push_back({"a=ice-pwd:" + *c->second.pwd, l.ending});
        has_pwd = true;
      } else {
        kept.push_back(l);
      }
    }
    // A section that leaned on session-level credentials gets the tag's own at its end, where
    // attributes belong, in the section's own line ending.
    bool add_ufrag = !has_ufrag && c->second.ufrag != session_ufrag;
    bool add_pwd = !has_pwd && c->second.pwd != session_pwd;
    if (add_ufrag || add_pwd) {
      std::string ending = lines[s.begin].ending.empty() ? "\r\n" : lines[s.begin].ending;
      std::string trailing = std::exchange(kept.back().ending, ending);
      if (add_ufrag)
        kept.push_back({"a=ice-ufrag:" + *c->second.ufrag, ending});
      if (add_pwd)
        kept.push_back({"a=ice-pwd:" + *c->second.pwd, ending});
      kept.back().ending = trailing;
    }
    for (const auto &l : kept)
      emit(l);
  }
  return out;
}

} // namespace qb::rtc
