// Playback positions of this device: `video.progress.set` keeps how far a
// media file was played (and, when given, its length) in `video_progress`,
// `video.progress.get` reads it back, and `video.progress.list` is the
// continue-watching list: the most recently played files with a position
// above zero, each with the video post whose video it is, or else the
// comment that carries it as an attachment. The positions are no
// documents: never signed, synced or signalled.
//
// A file is named by the hex text the page passes; only the lowercase form
// of its 32-byte hash matches the rendered documents, but any text is kept.
//
// Thread safety: the bodies may run on any number of task workers at once;
// the list holds the connection's lock from its first statement to its
// last, so its rows and their posts are read as one picture.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frame/method_frame.hpp"

namespace videos {

using base::Bytes;
using cbor::CborValue;

inline constexpr const char* kSetProgress =
    "INSERT INTO video_progress (hash, progress, duration, updatedAt) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(hash) DO UPDATE SET progress = ?2, duration = ?3, updatedAt = ?4";
inline constexpr const char* kGetProgress = "SELECT progress FROM video_progress WHERE hash = ?1 LIMIT 1";
inline constexpr const char* kListProgress =
    "SELECT hash, progress, duration, updatedAt FROM video_progress "
    "WHERE progress > 0 ORDER BY updatedAt DESC LIMIT ?1";
inline constexpr const char* kPostOfVideo =
    "SELECT hash, json_extract(content, '$.title') FROM videoPost "
    "WHERE json_extract(content, '$.videoFile.hash.__buf') = ?1 LIMIT 1";
inline constexpr const char* kCommentOfFile =
    "SELECT c.hash, "
    "(SELECT json_extract(f.value, '$.name') FROM json_each(json_extract(c.content, '$.files')) f "
    "WHERE json_extract(f.value, '$.hash.__buf') = ?1 LIMIT 1), "
    "(SELECT json_extract(f.value, '$.type') FROM json_each(json_extract(c.content, '$.files')) f "
    "WHERE json_extract(f.value, '$.hash.__buf') = ?1 LIMIT 1) "
    "FROM comment c WHERE EXISTS (SELECT 1 FROM json_each(json_extract(c.content, '$.files')) f "
    "WHERE json_extract(f.value, '$.hash.__buf') = ?1) LIMIT 1";

inline constexpr const char* kExpectedSetArgs = "expected [hashHex: string, progress: number, opts?]";
inline constexpr const char* kProgressNotNumber = "progress must be a number";
inline constexpr const char* kExpectedHashHex = "expected [hashHex: string]";
inline constexpr int64_t kDefaultProgressLimit = 20;

// A number as a float: a float as it is, an integer converted; none for
// any other kind.
std::optional<double> number_value(const CborValue& v);
// The value of an options map's first entry named `key` that is a number;
// none when there is none (any other shape of the options included).
page::Options<std::optional<double>> number_option(std::string_view key);

// [hashHex, progress, {duration}?]: 400 "args must be array",
// kExpectedSetArgs for a hash that is no text, kProgressNotNumber.
page::Shape<page::Text, page::Custom<double>, page::Options<std::optional<double>>> progress_set_shape();
// [hashHex]: 400 "args must be array" or kExpectedHashHex.
page::Shape<page::Text> progress_get_shape();
// [{limit}?], never refused.
page::Shape<page::Options<std::optional<double>>> progress_list_shape();

// `updated_at` is the write's Unix milliseconds.
frame::Answer video_progress_set(const services::RenderedDb& db, const std::string& hash, double progress,
                                 std::optional<double> duration, int64_t updated_at);
frame::Answer video_progress_get(const services::RenderedDb& db, const std::string& hash);
// The `limit` latest positions, kDefaultProgressLimit when none is given.
frame::Answer video_progress_list(const services::RenderedDb& db, std::optional<double> limit);

}  // namespace videos
