// GeositeSet: one tagged family of domain names loaded from a geosite text
// file (exact names, suffixes and patterns), and the loader that reads the
// configured files. Matching expects an already lowercased name.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "routing/domain_text.hpp"

namespace re2 {
class RE2;
}

namespace vorn::routing {

class GeositeSet {
 public:
  GeositeSet(std::string tag, std::string path);
  GeositeSet(GeositeSet&&) noexcept;
  GeositeSet& operator=(GeositeSet&&) noexcept;
  ~GeositeSet();

  const std::string& tag() const { return tag_; }
  const std::string& path() const { return path_; }
  const std::unordered_set<std::string, StringHash, std::equal_to<>>& exact_names() const { return exact_; }
  // Longest first; equally long suffixes keep their file order.
  const std::vector<std::string>& suffixes() const { return suffixes_; }
  std::size_t pattern_count() const { return patterns_.size(); }

  // Whether the set holds the name (lowercased): an exact name, a suffix
  // equal to it or ending it at a label boundary (trailing dots ignored on
  // both sides), or a pattern found anywhere in it.
  bool matches(std::string_view name) const;
  bool any_pattern_matches(std::string_view name) const;

 private:
  friend base::Result<GeositeSet, std::string> parse_geosite(std::string tag, std::string path,
                                                             std::string_view content);

  std::string tag_;
  std::string path_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> exact_;
  std::vector<std::string> suffixes_;
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
  // Every suffix with its trailing dots removed (views into suffixes_), so a
  // match costs one probe per label of the name instead of a pass over all.
  std::unordered_set<std::string_view, EndingHash, EndingEqual> trimmed_suffixes_;
};

// The tag of a geosite file: its file name up to the last dot, or nullopt
// when the path has no file name or the stem is not UTF-8.
std::optional<std::string> geosite_tag(std::string_view path);

// Parses the text of one geosite file. The error is the message that
// follows the path ("utf8: ...", "line 3: invalid regex: ...").
base::Result<GeositeSet, std::string> parse_geosite(std::string tag, std::string path, std::string_view content);

struct GeositeLoadError {
  std::string path;
  std::string message;
};

// Loads the files in order; the first failure ends loading. Tags must be
// unique across the list.
base::Result<std::vector<GeositeSet>, GeositeLoadError> load_geosite_sets(std::span<const std::string> paths);

}  // namespace vorn::routing
