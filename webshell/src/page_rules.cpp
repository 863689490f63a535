/*
 * Decides what a request gets, leaving the sending to HttpSession. An allowed GET goes through
 * route_for, and its asset branch ends in asset_reply, while a refused request goes to
 * refusal_reply instead. Both build a PageReply from the asset table, and a file that fails to
 * decompress turns into a plainer answer with its error in problem.
 */
#include "page_rules.hpp"

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace webshell::detail {

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

}  // namespace

bool media_route(std::string_view path) {
  // The closing slash is part of the match: "/file/a" is a media route, "/file" and "/files/a" are
  // not.
  for (std::string_view route : {"/file/", "/image/", "/video/"}) {
    if (path.substr(0, route.size()) == route) return true;
  }
  return false;
}

std::string with_page_script(std::string html) {
  static const std::string tag = "<script src=\"/.shell/page.js\"></script>";
  // Lowering byte by byte keeps the length, so offsets found here fit html too.
  std::string lower = html;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* open : {"<head", "<html", "<!doctype"}) {
    size_t at = lower.find(open);
    while (at != std::string::npos) {
      // The tag name must end here, or "<header>" would pass for "<head".
      char next = at + strlen(open) < lower.size() ? lower[at + strlen(open)] : '\0';
      if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') break;
      at = lower.find(open, at + 1);
    }
    if (at == std::string::npos) continue;
    size_t close = lower.find('>', at);
    if (close == std::string::npos) continue;
    html.insert(close + 1, tag);
    return html;
  }
  // With no usable opening tag the script goes in front of the whole text.
  return tag + html;
}

PageRoute route_for(std::string_view path, bool has_media_handler) {
  if (path == kPageScriptPath) return PageRoute::page_script;
  if (media_route(path) && has_media_handler) return PageRoute::media;
  return PageRoute::asset;
}

PageReply asset_reply(const AssetTable& assets, std::string_view path) {
  const AssetEntry* entry = resolve_asset(assets, path);
  if (!entry) return PageReply{404, kPlainText, "not found\n", {}};
  auto bytes = decompress_asset(*entry);
  if (!bytes.ok()) return PageReply{500, kPlainText, "damaged page file\n", bytes.error().text};
  std::string body = std::move(bytes.value());
  // Tests the entry found, not the requested path, so whatever resolves to /index.html gets the
  // script.
  if (entry->path == "/index.html") body = with_page_script(std::move(body));
  return PageReply{200, std::string(content_type_for(entry->path)), std::move(body), {}};
}

PageReply refusal_reply(const AssetTable& assets, bool get, bool upgrade, std::string_view path) {
  const bool page_load = !upgrade && get && path.rfind("/.shell/", 0) != 0 && !media_route(path);
  const AssetEntry* entry = page_load ? assets.find(kRefusedPagePath) : nullptr;
  std::optional<std::string> problem;
  if (entry) {
    auto bytes = decompress_asset(*entry);
    if (bytes.ok()) return PageReply{403, std::string(content_type_for(entry->path)), std::move(bytes.value()), {}};
    problem = bytes.error().text;
  }
  // problem stays unset unless a refusal page was found but could not be decompressed.
  return PageReply{403, kPlainText, "forbidden\n", std::move(problem)};
}

}  // namespace webshell::detail
