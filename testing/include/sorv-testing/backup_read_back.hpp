// Reading a whole backup back in tests: every record, each File record's
// content, and the first error's text. Header only, over the backup
// library.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "sorv-backup/lib.hpp"

namespace sorv_test {

using backup::BackupRecord;
using backup::FileRecord;
using backup::Reader;
using base::Bytes;

// Everything a reader gives: the records, each File record's content read
// in pieces of `piece` bytes, and the first error's text.
struct ReadBack {
  std::vector<BackupRecord> records;
  std::vector<Bytes> contents;
  std::string error;
};

inline ReadBack read_all(Reader& reader, size_t piece = 50000) {
  ReadBack out;
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) {
      out.error = next.error().text();
      return out;
    }
    if (!*next) return out;
    out.records.push_back(**next);
    if (std::holds_alternative<FileRecord>(**next)) {
      Bytes content, buf(piece);
      for (;;) {
        auto n = reader.read_content(buf);
        if (!n.ok()) {
          out.error = n.error().text;
          return out;
        }
        if (*n == 0) break;
        content.insert(content.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      out.contents.push_back(std::move(content));
    }
  }
}

}  // namespace sorv_test
