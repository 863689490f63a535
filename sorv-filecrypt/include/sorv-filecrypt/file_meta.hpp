// The metadata record of one stored file, kept as JSON text inside the blob's
// metadata container: {"hash","name","type","size"} in that order, compact.
// The reader requires the four keys once each with the right JSON types,
// ignores other keys, and also takes an array of the four values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace blobstore {

struct FileMeta {
  std::string hash;  // 64 lowercase hex digits
  std::string name;
  std::string type;
  uint64_t size = 0;
  bool operator==(const FileMeta&) const = default;
};

std::string file_meta_to_json(const FileMeta& meta);
std::optional<FileMeta> parse_file_meta(std::string_view json);

}  // namespace blobstore
