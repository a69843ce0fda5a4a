/*
 * Loads tagged domain lists and tells whether a name belongs to one. load_geosite_sets takes a tag
 * from each path, reads the file and passes its text to parse_geosite, which sorts the lines into
 * exact names, suffixes and patterns. Matching tries the hash lookups first and runs the patterns
 * one by one only when those miss. The table of trimmed suffixes holds views into the stored
 * suffix strings, so it is filled last, once their order is final.
 */
#include "routing/geosite.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "base/utf8.hpp"
#include "routing/domain_text.hpp"
#include "base/file_read.hpp"
#include "platform/path_syntax.hpp"
#include "routing/utf8_text.hpp"

namespace vorn::routing {
namespace {

constexpr std::string_view kNoStem = "filename does not have a UTF-8 stem";

// The last component of a path, as a path library names it: trailing
// separators and "." components are ignored; "..", a root and the empty
// path have none.
std::optional<std::string_view> file_name(std::string_view path) {
  // Each pass strips trailing separators and then a final ".", so "lists/ads.txt/./" comes down to
  // "ads.txt" on the second pass.
  for (;;) {
    while (!path.empty() && platform::is_path_separator(path.back())) path.remove_suffix(1);
    std::size_t cut = path.size();
    while (cut > 0 && !platform::is_path_separator(path[cut - 1])) --cut;
    std::string_view last = path.substr(cut);
    if (last == "." && cut > 0) {
      path = path.substr(0, cut);
      continue;
    }
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    // Only the first component can be a drive, hence the test that nothing precedes it.
    if (cut == 0 && platform::is_drive_name(last)) return std::nullopt;
    return last;
  }
}

// Lines split at '\n' with a '\r' before it removed; a final line without
// '\n' counts, an empty text after the last '\n' does not.
template <typename F>
base::Status<std::string> for_each_line(std::string_view content, F&& f) {
  std::size_t number = 0;
  while (!content.empty()) {
    std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
    // Only a '\r' that belongs to a "\r\n" pair is dropped here; one at the end of an unterminated
    // last line is passed on.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Blank and comment lines are counted too, since the callback does the filtering, so the
    // number in an error matches the file.
    auto status = f(++number, line);
    if (!status) return status;
  }
  return base::Unit{};
}

}  // namespace

GeositeSet::GeositeSet(std::string tag, std::string path) : tag_(std::move(tag)), path_(std::move(path)) {}
// Moving the vector hands over its buffer without moving the strings in it, so the views in
// trimmed_suffixes_ stay valid, even those into short strings stored inline.
GeositeSet::GeositeSet(GeositeSet&&) noexcept = default;
GeositeSet& GeositeSet::operator=(GeositeSet&&) noexcept = default;
GeositeSet::~GeositeSet() = default;

bool GeositeSet::matches(std::string_view name) const {
  if (exact_.find(name) != exact_.end()) return true;
  if (!trimmed_suffixes_.empty()) {
    bool hit = for_each_label_ending(trim_trailing_dots(name), [&](const HashedEnding& ending) {
      return trimmed_suffixes_.find(ending) != trimmed_suffixes_.end();
    });
    if (hit) return true;
  }
  return any_pattern_matches(name);
}

bool GeositeSet::any_pattern_matches(std::string_view name) const {
  for (const auto& re : patterns_)
    if (RE2::PartialMatch(name, *re)) return true;
  return false;
}

std::optional<std::string> geosite_tag(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  std::string_view stem = *name;
  std::size_t dot = stem.rfind('.');
  // A dot in first place does not start an extension: ".ads" keeps its whole name, while
  // "geo.site.txt" gives "geo.site".
  if (dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
  if (!base::is_valid_utf8(stem)) return std::nullopt;
  return std::string(stem);
}

base::Result<GeositeSet, std::string> parse_geosite(std::string tag, std::string path, std::string_view content) {
  // The whole text is checked before any line is parsed, so a bad byte is reported ahead of an
  // invalid regex on an earlier line.
  if (auto fault = describe_utf8_error(content)) return base::fail("utf8: " + *fault);

  GeositeSet set(std::move(tag), std::move(path));
  auto status = for_each_line(content, [&](std::size_t number, std::string_view raw) -> base::Status<std::string> {
    std::string_view line = trim_unicode_space(raw);
    if (line.empty() || line.front() == '#') return base::Unit{};
    auto rest = [&](std::size_t prefix) { return trim_unicode_space(line.substr(prefix)); };
    if (line.starts_with("exact:")) {
      set.exact_.insert(ascii_lowercase(rest(6)));
    } else if (line.starts_with("suffix:")) {
      set.suffixes_.push_back(ascii_lowercase(rest(7)));
    } else if (line.starts_with("regex:")) {
      RE2::Options options;
      // A bad pattern is reported through the returned error instead of RE2's log. The pattern
      // text is not lowercased, as that would turn a class such as \D into \d.
      options.set_log_errors(false);
      auto re = std::make_unique<RE2>(re2::StringPiece(rest(6).data(), rest(6).size()), options);
      if (!re->ok()) return base::fail("line " + std::to_string(number) + ": invalid regex: " + re->error());
      set.patterns_.push_back(std::move(re));
    } else {
      // A line without a known prefix counts as a suffix, so "Example.com" is stored as
      // "example.com".
      set.suffixes_.push_back(ascii_lowercase(line));
    }
    return base::Unit{};
  });
  if (!status) return base::fail(std::move(status).error());

  // Must come before the views are taken: sorting moves the strings about and would leave views
  // pointing at the wrong text.
  std::stable_sort(set.suffixes_.begin(), set.suffixes_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  set.trimmed_suffixes_.reserve(set.suffixes_.size());
  // "a.com" and "a.com." share one entry here, though suffixes_ keeps both. An empty suffix
  // matches only a name that is empty once its trailing dots are gone. From here on suffixes_ must
  // not change.
  for (const auto& s : set.suffixes_) set.trimmed_suffixes_.insert(trim_trailing_dots(s));
  return set;
}

base::Result<std::vector<GeositeSet>, GeositeLoadError> load_geosite_sets(std::span<const std::string> paths) {
  std::vector<GeositeSet> sets;
  sets.reserve(paths.size());
  for (const auto& path : paths) {
    auto tag = geosite_tag(path);
    if (!tag) return base::fail(GeositeLoadError{path, std::string(kNoStem)});
    auto content = base::read_whole_file(path);
    if (!content) return base::fail(GeositeLoadError{path, "read: " + content.error().text()});
    auto set = parse_geosite(std::move(*tag), path, *content);
    if (!set) return base::fail(GeositeLoadError{path, std::move(set).error()});
    sets.push_back(std::move(set).value());
  }
  // Tags are compared only after every file has loaded, so a read or parse error in a later file
  // comes before a duplicate. With "a/ads.txt" and "b/ads.dat" both tags are "ads", and the error
  // names the second path.
  for (std::size_t i = 0; i < sets.size(); ++i)
    for (std::size_t j = i + 1; j < sets.size(); ++j)
      if (sets[i].tag() == sets[j].tag())
        return base::fail(GeositeLoadError{sets[j].path(), "duplicate tag `" + sets[j].tag() + "`"});
  return sets;
}

}  // namespace vorn::routing
