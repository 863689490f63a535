// The page's file commands and backup pickers, over what the shell
// supplies (the dialog plugin, the blob store, the request's body and
// headers), so each can run without a shell.
//
// Answers are JSON: a FileMeta as {"hash","name","type","size"}; a location
// as its text; null or [] when the user cancelled. A failure is the text
// the page sees, and is logged. A dialog that could not be shown fails with
// "file dialog failed: " and the dialog's reason; a dialog callback dropped
// unanswered fails with "file picker closed unexpectedly" (open dialogs) or
// "save dialog closed unexpectedly" (save dialogs).
//
// files_pick ingests the chosen files one after another, in dialog order,
// as one job on the runtime's blocking pool; the first file that fails ends
// the job with its text, leaving the files before it in the store.
// files_export refuses a hash holding a non-hexadecimal character ("files_export:
// invalid hash") or one not held ("files_export: file not held locally")
// before any dialog, then exports as files::export_task on the blocking pool.
//
// Thread safety: the dialog commands block their calling thread (a task of
// the runtime, whose worker slot is lent meanwhile) until the dialog and
// the job end; any number may run at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blobstore/blob_store.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "webshell/dialogs.hpp"

namespace files {

inline constexpr const char* kBackupFilterName = "Quorin backup";
inline constexpr const char* kBackupExtension = "sbk";
inline constexpr const char* kPickerClosed = "file picker closed unexpectedly";
inline constexpr const char* kSaveClosed = "save dialog closed unexpectedly";
inline constexpr const char* kDialogFailed = "file dialog failed: ";

nlohmann::json file_meta_json(const blobstore::FileMeta& meta);

// The bytes of a files_ingest_bytes request: a raw body as it is, or a JSON
// array of integers 0..255 ("files_ingest_bytes: non-byte value in JSON
// array" at the first other element); any other JSON fails with
// "files_ingest_bytes expects raw bytes or a byte array".
base::Result<base::Bytes> ingest_body_bytes(const std::optional<base::Bytes>& body, const nlohmann::json& args);
// A header's value when it is present and every byte is a tab or 0x20..0x7E;
// else the empty text.
std::string plain_header(const std::string* value);

// files_ingest: the `path` argument.
base::Result<nlohmann::json> files_ingest(const blobstore::BlobStore& blobs, const nlohmann::json& args);
base::Result<nlohmann::json> files_ingest_bytes(const blobstore::BlobStore& blobs,
                                                const std::optional<base::Bytes>& body, const nlohmann::json& args,
                                                const std::string* name_header, const std::string* type_header);

// The dialog commands read their named arguments from `args` (refused as
// the shell refuses them: "missing required key <k>", "invalid args `<k>`:
// expected ..."). files_pick: `multiple` (boolean) and `filters` (a list of
// extensions; absent, null or empty adds no filter, else one filter
// "files" with them in their order).
base::Result<nlohmann::json> files_pick(webshell::DialogProvider& dialogs,
                                        std::shared_ptr<const blobstore::BlobStore> blobs,
                                        const nlohmann::json& args);
// files_export: `hash` and `name` (texts); the save dialog offers `name`.
base::Result<nlohmann::json> files_export(webshell::DialogProvider& dialogs,
                                          std::shared_ptr<const blobstore::BlobStore> blobs,
                                          const nlohmann::json& args);

// Both dialogs carry the one filter "Quorin backup" with "sbk"; the save
// dialog offers `name` (a text argument). The answer is the chosen path's
// text (files::picked_path_text), unchecked, or null.
base::Result<nlohmann::json> backup_pick_save(webshell::DialogProvider& dialogs, const nlohmann::json& args);
base::Result<nlohmann::json> backup_pick_open(webshell::DialogProvider& dialogs);

}  // namespace files
