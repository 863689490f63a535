// Writes the file store's seed inputs with its own writer:
//   seeds_sorv-filecrypt <corpus folder>
// file_meta/: records as the blob store writes them, one naming the blob
// the target's store holds, one naming a blob it lacks, one with a name of
// several scripts, and the array form the reader also takes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "meta_store.hpp"
#include "sorv-filecrypt/file_meta.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = std::filesystem::path(argv[1]) / "file_meta";
  std::filesystem::create_directories(out);
  auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream(out / name, std::ios::binary) << text;
  };
  put("present", blobstore::file_meta_to_json({meta_fuzz::kBlobHash, "photo.jpg", "image/jpeg", 123456}));
  put("absent", blobstore::file_meta_to_json({std::string(64, 'b'), "notes.txt", "text/plain", 0}));
  put("scripts", blobstore::file_meta_to_json({meta_fuzz::kBlobHash, "r\u00e4tt \u65e5\u672c \U0001f600.pdf",
                                               "application/pdf", 18446744073709551615ull}));
  put("array", "[\"" + meta_fuzz::kBlobHash + "\",\"a b\",\"\",7]");
  return 0;
}
