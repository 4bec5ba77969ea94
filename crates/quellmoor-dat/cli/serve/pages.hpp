// The HTML pages, each rendered from the same JSON document its `.json`
// twin serves. Every text that comes from the archive or the request goes
// through escape(); pages carry no inline script or style, so the server's
// Content-Security-Policy can forbid both.
#pragma once

#include <string>
#include <string_view>

#include "site.hpp"

namespace quellmoor_dat::cli::serve {

// `text` with & < > " ' as character references.
[[nodiscard]] std::string escape(std::string_view text);

struct PageContext {
  bool has_diff = false;
  std::string path;  // the request's path, for paging links
  Query query;       // and its parameters
};

[[nodiscard]] std::string index_page(const Json& doc, const PageContext& ctx);
[[nodiscard]] std::string files_page(const Json& doc, const PageContext& ctx);
[[nodiscard]] std::string file_page(const Json& doc, const PageContext& ctx);
[[nodiscard]] std::string map_page(const Json& doc, const PageContext& ctx);
[[nodiscard]] std::string verify_page(const Json& doc, const PageContext& ctx);
[[nodiscard]] std::string refs_page(const Json& doc, const PageContext& ctx);
[[nodiscard]] std::string diff_page(const Json& doc, const PageContext& ctx);
[[nodiscard]] std::string error_page(const PageError& error, const PageContext& ctx);

}  // namespace quellmoor_dat::cli::serve
