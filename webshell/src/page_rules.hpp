// What the loopback server serves to the page, apart from how it serves it:
// which paths are the shell's own, which go to the media handler, which
// asset answers a path, the page document with the page interface in it,
// and the page a refused window is shown. No Beast here: the server turns a
// PageReply into its answer (status, Content-Type, no-store).
//
// Thread safety: everything here is a pure function of its arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "webshell/assets.hpp"

namespace webshell::detail {

// The page interface's script, served to every window of the page.
inline constexpr std::string_view kPageScriptPath = "/.shell/page.js";
// The path of the page's WebSocket upgrade.
inline constexpr std::string_view kSocketPath = "/.shell/ws";
// The page's own words for a window the gate refuses (a tab of an earlier
// start, whose cookie this start never gave out); served when the page has
// one, else the refusal stays a bare "forbidden".
inline constexpr std::string_view kRefusedPagePath = "/stale-window.html";

// A plain answer: its status, Content-Type and body. `problem` is a line for
// the log (without the "webshell: " prefix) when a page file could not be
// read and a plainer answer stands in for it.
struct PageReply {
  int status = 200;
  std::string type;
  std::string body;
  std::optional<std::string> problem;
};

// Whether `path` is one of the routes the media handler answers.
bool media_route(std::string_view path);

// The page document with the page interface's script tag before anything
// else of it, so the page's own scripts find the interface.
std::string with_page_script(std::string html);

// Where a GET the gate allowed goes, by its path.
enum class PageRoute { page_script, media, asset };
PageRoute route_for(std::string_view path, bool has_media_handler);

// The answer to a GET of `path` from the page's files: 404 when no asset
// answers it, 500 when the asset is damaged, else the asset (the page
// document with the page interface in it).
PageReply asset_reply(const AssetTable& assets, std::string_view path);

// The answer to a request the gate refused: a page load (a plain GET of a
// path the page would be served at) gets the page's refusal page, still
// with status 403; the shell's own paths, media, upgrades and other methods
// get the bare text.
PageReply refusal_reply(const AssetTable& assets, bool get, bool upgrade, std::string_view path);

}  // namespace webshell::detail
