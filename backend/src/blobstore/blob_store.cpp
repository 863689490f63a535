/*
 * Keeps files as encrypted containers, whose file names the key set derives from the content hash,
 * each with a separately sealed metadata record. Storing runs from begin_ingest through writes to
 * commit_ingest, which finishes the container, learns its hash, moves it into place and then
 * writes the record. Reading goes from the hex hash to the file name to an opened reader. The
 * methods share files_, which may be null: lookups then come back empty, ingests fail and
 * write_meta and cache_put do nothing.
 */
#include "blobstore/blob_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>

#include "base/env.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "files/utf8.hpp"

namespace blobstore {

namespace {

constexpr const char* kNotOpen = "blob store not open";
constexpr const char* kOctetStream = "application/octet-stream";
// Pieces of the disk and memory ingests.
constexpr size_t kPieceSize = size_t{1} << 20;

struct Extension {
  const char* ext;
  const char* type;
};
// Extensions are written in lowercase, as mime_type_of lowers the name's extension before
// comparing. The last row has a null type, which the search skips; it counts towards the array
// size, so a further row needs a larger one.
constexpr std::array<Extension, 22> kExtensions = {{
    {"md", "text/plain; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"heif", "image/heic"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"flac", "audio/flac"},
    {"pdf", "application/pdf"},
    {"", nullptr},
}};

// Folds ASCII letters only and does not depend on the locale. It lets an expected hash be given in
// either case, so AB12 equals ab12.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result is dropped because this is cleanup: a temporary file that cannot be removed must not
// hide the error, or undo the success, that the caller is about to report.
void remove_quietly(const std::filesystem::path& path) { (void)base::env().remove(path); }

base::Sha256Digest digest_of(const std::string& hex) {
  base::Sha256Digest d{};
  auto bytes = base::from_hex(hex);
  if (bytes && bytes->size() == d.size()) std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

}  // namespace

std::string mime_type_of(std::string_view name) {
  if (!files::is_utf8(name)) return kOctetStream;
  const size_t dot = name.rfind('.');
  // Without a dot, with only a leading one (.png) or with a trailing one (photo.) there is no
  // extension. The last dot decides: a.tar.JPG yields jpg and so image/jpeg.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return kOctetStream;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& e : kExtensions)
    if (e.type && ext == e.ext) return e.type;
  return kOctetStream;
}

std::optional<std::string> BlobStore::file_name(std::string_view hash) const {
  if (!files_) return std::nullopt;
  return files_->file_name(hash);
}

bool BlobStore::has(std::string_view hash) const { return files_ && files_->has(hash); }

// Opens the container to take the facts from it and not from the metadata record. A missing file
// and one that does not open both give none; open reports the reason.
std::optional<BlobStat> BlobStore::stat(std::string_view hash) const {
  auto name = file_name(hash);
  if (!name) return std::nullopt;
  auto file = filecrypt::File::open_read(files_->root() / *name);
  if (!file.ok()) return std::nullopt;
  auto reader = filecrypt::Reader::open(files_->keys(), std::move(file.value()));
  if (!reader.ok()) return std::nullopt;
  return BlobStat{reader->content_hash(), reader->file_id(), reader->plaintext_size(), reader->chunk_size()};
}

base::Result<filecrypt::Reader> BlobStore::open(std::string_view hash) const {
  auto name = file_name(hash);
  // file_name gives none for a store that is not open as well, so that case ends with this text
  // too.
  if (!name) return base::err("invalid hash");
  auto file = filecrypt::File::open_read(files_->root() / *name);
  if (!file.ok()) return file.error().prefixed("open blob: ");
  auto reader = filecrypt::Reader::open(files_->keys(), std::move(file.value()));
  if (!reader.ok()) return reader.error().to_error().prefixed("open blob: ");
  return std::move(reader).value();
}

base::Result<base::SecretBuffer> BlobStore::read(std::string_view hash) const {
  QTRY(filecrypt::Reader reader, open(hash));
  // The whole plaintext is held in memory at once. For large files, open and reading in pieces
  // avoids that.
  base::SecretBuffer out(static_cast<size_t>(reader.plaintext_size()));
  size_t done = 0;
  // A read may return fewer bytes than asked for, so the position moves by what arrived: 10 bytes
  // read as 4, 4 and 2 take done through 4, 8 and 10.
  while (done < out.size()) {
    auto n = reader.read(std::span<uint8_t>(out.data() + done, out.size() - done));
    if (!n.ok()) return n.error().to_error().prefixed("read blob: ");
    // No progress before the buffer is full means the container ends short of its stated size.
    // Without this return the loop would never end.
    if (*n == 0) return base::err("read blob: " + filecrypt::FileCryptError::Io("unexpected end of blob").text());
    done += *n;
  }
  return out;
}

std::optional<base::SecretBuffer> BlobStore::read_sealed(const std::filesystem::path& path) const {
  if (!files_) return std::nullopt;
  return files_->read_sealed(path);
}

// Reads only the sealed record and does not touch the container, so a result is no proof that the
// content itself is present.
std::optional<FileMeta> BlobStore::meta(std::string_view hash) const {
  if (!files_) return std::nullopt;
  auto path = files_->meta_path(hash);
  if (!path) return std::nullopt;
  auto plain = read_sealed(*path);
  if (!plain) return std::nullopt;
  return parse_file_meta(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

std::vector<FileMeta> BlobStore::list_meta() const {
  if (!files_) return {};
  return files_->list_meta();
}

// The content goes to a temporary file first and is renamed onto the path at the end. A failure
// before the rename leaves whatever was at the path as it was.
base::Status BlobStore::write_sealed(const std::filesystem::path& path, base::ByteView bytes) const {
  if (!files_) return base::err(kNotOpen);
  const auto temp = files_->temp_path("small");
  auto file = filecrypt::File::create_truncate(temp);
  if (!file.ok()) return file.error().prefixed("temp create: ");
  auto created = filecrypt::Writer::create(files_->keys(), std::move(file.value()));
  if (!created.ok()) return created.error().to_error();
  std::optional<filecrypt::Writer> writer(std::move(created).value());
  if (auto w = writer->write(bytes); !w.ok()) {
    writer.reset();  // closes the container before it goes
    remove_quietly(temp);
    return w.error().to_error();
  }
  // The container is complete only after finish, so the rename has to wait for it.
  auto done = writer->finish();
  if (!done.ok()) {
    remove_quietly(temp);
    return done.error().to_error();
  }
  if (auto ec = base::rename_durably(temp, path)) return base::err("rename: " + ec.message());
  return {};
}

// A failure is logged with the first 8 characters of the hash and not returned. commit_ingest
// calls this when the content is already in place, and open and stat work without the record.
void BlobStore::write_meta(const FileMeta& meta) const {
  if (!files_) return;
  auto path = files_->meta_path(meta.hash);
  if (!path) return;
  const std::string json = file_meta_to_json(meta);
  auto written = write_sealed(*path, base::ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  if (!written.ok()) {
    base::log_line("[files] meta sidecar for " + meta.hash.substr(0, 8) + ": " + written.error().text);
  }
}

// The result of the write is dropped, so a caller cannot count on the entry being there
// afterwards.
void BlobStore::cache_put(std::string_view hash, std::string_view variant, base::ByteView bytes) const {
  if (!files_) return;
  auto path = files_->cache_path(hash, variant);
  if (!path) return;
  (void)write_sealed(*path, bytes);
}

base::Result<filecrypt::IngestWriter> BlobStore::begin_ingest() const {
  if (!files_) return base::err(kNotOpen);
  return files_->begin_ingest();
}

base::Result<FileMeta> BlobStore::commit_ingest(filecrypt::IngestWriter ingest, std::string_view name,
                                                std::string_view type,
                                                std::optional<std::string_view> expected_hash) const {
  // An ingest that has lost its writer or its temporary path, for instance because it was moved
  // from and reset, is refused with the same text as a store that is not open.
  if (!files_ || !ingest.writer || !ingest.temp_file) return base::err(kNotOpen);
  // From here on the ingest no longer removes anything when it goes.
  filecrypt::Writer writer = std::move(*ingest.writer);
  // Moving the value out leaves an optional engaged, so both members are reset by hand; otherwise
  // the ingest would still see a file of its own to remove.
  ingest.writer.reset();
  const std::filesystem::path temp = std::move(*ingest.temp_file);
  ingest.temp_file.reset();

  // The content hash exists only once the container is finished, so the comparison with the
  // expected hash and the choice of the target name must follow this call.
  auto summary = writer.finish();
  if (!summary.ok()) {
    remove_quietly(temp);
    return summary.error().to_error().prefixed("finish container: ");
  }
  const std::string hash = base::to_hex(summary->content_hash);
  if (expected_hash && !equal_ignoring_case(*expected_hash, hash)) {
    remove_quietly(temp);
    return base::err("hash mismatch: got " + hash);
  }
  const auto target = files_->root() / files_->keys().blob_name(digest_of(hash));
  std::error_code ec;
  // symlink_status does not follow links, so a link at the target counts as held even if it leads
  // nowhere. A lookup that fails for another reason goes on to the rename, which then reports any
  // error.
  if (std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found && !ec) {
    // The same content is already held; it is not opened or compared.
    remove_quietly(temp);
  } else if (auto renamed = base::rename_durably(temp, target)) {
    return base::err("rename: " + renamed.message());
  }
  FileMeta meta{hash, std::string(name), type.empty() ? std::string(kOctetStream) : std::string(type),
                summary->plaintext_size};
  // The record is written even when the container was already there. Its path depends on the hash
  // alone, so the same bytes stored as a.txt and then as b.txt share one container, and the record
  // ends up naming b.txt.
  write_meta(meta);
  return meta;
}

base::Result<FileMeta> BlobStore::ingest_bytes(base::ByteView bytes, std::string_view name,
                                               std::string_view type) const {
  QTRY(filecrypt::IngestWriter ingest, begin_ingest());
  // The caller's buffer is written a piece at a time, with no copy.
  for (size_t at = 0; at < bytes.size(); at += kPieceSize) {
    // The last piece may be shorter: 2,500,000 bytes go out as 1,048,576, 1,048,576 and 402,848.
    // An empty buffer skips the loop and commits an empty container.
    const size_t n = std::min(kPieceSize, bytes.size() - at);
    QTRY_VOID(ingest.write(bytes.subspan(at, n)));
  }
  return commit_ingest(std::move(ingest), name, type);
}

base::Result<FileMeta> BlobStore::ingest_path(const std::filesystem::path& path) const {
  base::UniqueFd fd;
  // The source is opened before the ingest begins, so a path that cannot be opened leaves no
  // temporary file behind.
  if (auto ec = base::env().open(path, O_RDONLY, 0, fd))
    return base::err("open " + files::lossy_utf8(path.native()) + ": " + ec.message());
  const std::string last = path.filename().native();
  // A name that is not valid UTF-8 is recorded as empty instead of being altered, and mime_type_of
  // then gives application/octet-stream.
  const std::string name = files::is_utf8(last) ? last : std::string();
  const std::string type = mime_type_of(name);

  QTRY(filecrypt::IngestWriter ingest, begin_ingest());
  std::vector<uint8_t> piece(kPieceSize, 0);
  for (;;) {
    size_t got = 0;
    if (auto ec = base::env().read(fd.get(), std::span<uint8_t>(piece), got)) return base::err("read: " + ec.message());
    if (got == 0) break;
    // A failed write returns from here, and the ingest, still uncommitted, removes its temporary
    // file as it goes.
    QTRY_VOID(ingest.write(base::ByteView(piece.data(), got)));
  }
  fd.reset();
  return commit_ingest(std::move(ingest), name, type);
}

}  // namespace blobstore
