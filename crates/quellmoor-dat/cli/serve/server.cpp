// serve: a read-only web server over one archive (and a second to compare
// it with), on cpp-httplib. The pages and their JSON twins come from
// site.hpp and pages.hpp; this file binds, routes and guards.
//
// Guards, on every request: the Host header must name this server (a page
// elsewhere cannot reach it through a DNS name rebound to 127.0.0.1), only
// GET and HEAD are routed (nothing changes the archive), and each response
// carries a Content-Security-Policy that allows the server's own script and
// style sheet and nothing inline. A handler that fails answers that request
// with an error page; the server goes on.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "../common.hpp"
#include "../json_out.hpp"
#include "../verbs.hpp"
#include "assets.hpp"
#include "pages.hpp"
#include "site.hpp"

namespace quellmoor_dat::cli {

constexpr std::string_view kServeOptions[] = {"--host", "--port"};

const Verb kServeVerb{
    "serve",
    "a read-only local web page over the archive",
    "Usage: quellmoor-dat serve ARCHIVE [OTHER] [--host ADDR] [--port N]\n"
    "\n"
    "Serves pages about ARCHIVE until interrupted (Ctrl-C): an overview, the\n"
    "file listing, each file's fields beside its bytes, the block map, the\n"
    "verify findings, the records that refer to an id, a text search and, with\n"
    "OTHER, the differences between the two. Every page has a JSON twin at its\n"
    "path plus .json (/index.json for /). Nothing is ever written. The first\n"
    "line on standard output is the address to open.\n"
    "\n"
    "  --host ADDR   the address to listen on (default 127.0.0.1, this machine\n"
    "                only); requests must name it, localhost or 127.0.0.1 as\n"
    "                their Host\n"
    "  --port N      the port (default: a free one)\n"
    "\n"
    "See docs/serve.md.\n"
    "\n"
    "Exit status: 0 stopped by Ctrl-C; 1 the server could not start; 2 usage.\n"
    "\n"
    "Example:\n"
    "  quellmoor-dat serve client_portal.dat            # then open the address it prints\n"
    "  quellmoor-dat serve old.dat new.dat --port 8080  # with /diff between the two\n",
    run_serve,
    kServeOptions,
};

namespace {

using serve::Answer;
using serve::PageContext;
using serve::PageError;
using serve::Query;

constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

constexpr const char* kId = R"((0[xX][0-9A-Fa-f]{1,8}|[0-9]{1,10}))";

bool is_loopback_name(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

// Whether the request's Host names this server: one of the loopback names
// or the listening address, with this port if it gives one. A server on a
// wildcard address also takes any numeric address, which no rebound DNS name
// can be.
bool host_allowed(std::string_view header, std::string_view bound, int port) {
  std::string_view name = header;
  std::string_view given_port;
  const auto colon = header.rfind(':');
  if (colon != std::string_view::npos && header.find(']', colon) == std::string_view::npos) {
    name = header.substr(0, colon);
    given_port = header.substr(colon + 1);
  }
  if (!given_port.empty() && given_port != std::to_string(port)) return false;
  if (is_loopback_name(name)) return true;
  std::string bracketed = std::string(bound);
  if (bound.find(':') != std::string_view::npos) bracketed = "[" + bracketed + "]";
  if (name == bound || name == bracketed) return true;
  if (bound == "0.0.0.0" || bound == "::") {
    const bool ipv4 =
        !name.empty() && name.find_first_not_of("0123456789.") == std::string_view::npos;
    const bool ipv6 = name.size() > 2 && name.front() == '[' && name.back() == ']';
    return ipv4 || ipv6;
  }
  return false;
}

Query query_of(const httplib::Request& req) {
  Query q;
  for (const auto& [k, v] : req.params) q.emplace(k, v);
  return q;
}

std::uint32_t id_of(const httplib::Request& req) {
  return parse_number(req.matches[1].str(), 0xFFFFFFFFu).value_or(0);
}

void send_error(httplib::Response& res, const PageError& e, bool json, const PageContext& ctx) {
  res.status = e.status;
  if (json) {
    res.set_content(Json{{"status", e.status}, {"error", e.message}}.dump() + "\n",
                    "application/json");
  } else {
    res.set_content(serve::error_page(e, ctx), "text/html; charset=utf-8");
  }
}

// Answers one page or its JSON twin from `data`, rendered by `render`.
template <class Data, class Render>
void answer(const httplib::Request& req, httplib::Response& res, bool json, bool has_diff,
            std::string page_path, Data&& data, Render&& render) {
  const PageContext ctx{has_diff, std::move(page_path), query_of(req)};
  try {
    const Answer<Json> doc = data(ctx.query);
    if (!doc) return send_error(res, doc.error(), json, ctx);
    if (json) {
      // As every JSON document of the tool: its format version first.
      const std::string rest = doc->dump(-1, ' ', false, Json::error_handler_t::replace);
      const std::string head = "{\"format_version\":" + std::to_string(kJsonFormatVersion);
      res.set_content((!doc->is_object() ? rest
                       : rest.size() > 2 ? head + "," + rest.substr(1)
                                         : head + "}") +
                          "\n",
                      "application/json");
    } else {
      res.set_content(render(*doc, ctx), "text/html; charset=utf-8");
    }
  } catch (const std::exception& e) {
    send_error(res, {500, std::string("internal error: ") + e.what()}, json, ctx);
  }
}

}  // namespace

int run_serve(std::span<char* const> args) {
  const auto parsed = verb_args(kServeVerb, args, 1, 2);
  if (!parsed) return parsed.error();
  const std::string host(parsed->option("--host").value_or("127.0.0.1"));
  std::uint32_t port = 0;
  if (const auto text = parsed->option("--port")) {
    const auto n = parse_number(*text, 65535);
    if (!n) {
      return usage_error(kServeVerb.name,
                         "--port takes a number from 0 to 65535, not '" + std::string(*text) + "'",
                         kServeVerb.help);
    }
    port = *n;
  }
  const std::string path(parsed->positionals[0]);
  std::optional<std::string> other;
  if (parsed->positionals.size() > 1) other = std::string(parsed->positionals[1]);

  // Ctrl-C and SIGTERM are taken by one thread, which stops the server;
  // every other thread (the server's own) inherits them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const serve::Site site(path, other);
  const bool has_diff = site.has_other();
  httplib::Server svr;
  int bound_port = 0;

  svr.set_default_headers({{"Content-Security-Policy", kPolicy},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"Cache-Control", "no-store"}});
  svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (host_allowed(req.get_header_value("Host"), host, bound_port)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 403;
    res.set_content("This server answers requests for localhost only.\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });

  const auto pages = [&](const std::string& pattern, const std::string& json_pattern, auto data,
                         auto render) {
    svr.Get(json_pattern, [&, data, render](const httplib::Request& req, httplib::Response& res) {
      answer(
          req, res, true, has_diff, req.path, [&](const Query& q) { return data(req, q); }, render);
    });
    svr.Get(pattern, [&, data, render](const httplib::Request& req, httplib::Response& res) {
      answer(
          req, res, false, has_diff, req.path, [&](const Query& q) { return data(req, q); },
          render);
    });
  };
  pages(
      "/", "/index.json", [&](const auto&, const Query& q) { return site.index(q); },
      serve::index_page);
  pages(
      "/files", "/files.json", [&](const auto&, const Query& q) { return site.files(q); },
      serve::files_page);
  pages(
      std::string("/file/") + kId, std::string("/file/") + kId + R"(\.json)",
      [&](const httplib::Request& req, const Query& q) { return site.file(id_of(req), q); },
      serve::file_page);
  pages(
      "/map", "/map.json",
      // The page draws its cells from map.json: it needs only the window.
      [&](const httplib::Request& req, const Query& q) {
        return site.map(q, req.path.ends_with(".json"));
      },
      serve::map_page);
  pages(
      "/verify", "/verify.json", [&](const auto&, const Query& q) { return site.verify(q); },
      serve::verify_page);
  pages(
      std::string("/refs/") + kId, std::string("/refs/") + kId + R"(\.json)",
      [&](const httplib::Request& req, const Query& q) { return site.refs(id_of(req), q); },
      serve::refs_page);
  pages(
      "/search", "/search.json", [&](const auto&, const Query& q) { return site.search(q); },
      serve::refs_page);
  pages(
      "/diff", "/diff.json", [&](const auto&, const Query& q) { return site.diff(q); },
      serve::diff_page);

  svr.Get(std::string("/file/") + kId + "/(raw|expanded)",
          [&](const httplib::Request& req, httplib::Response& res) {
            const bool raw = req.matches[2].str() == "raw";
            const PageContext ctx{has_diff, req.path, {}};
            const auto bytes = site.bytes(id_of(req), raw);
            if (!bytes) return send_error(res, bytes.error(), false, ctx);
            res.set_header("Content-Disposition", "attachment; filename=\"" + req.matches[1].str() +
                                                      (raw ? ".stored" : ".bin") + "\"");
            res.set_content(std::string(bytes->begin(), bytes->end()), "application/octet-stream");
          });
  // The form on every page asks /refs?id=...; the page lives at /refs/ID.
  svr.Get("/refs", [&](const httplib::Request& req, httplib::Response& res) {
    const auto id = parse_number(req.get_param_value("id"), 0xFFFFFFFFu);
    if (!id) {
      return send_error(res, {400, "give an id, as 0x0E00001E or 234881054"}, false,
                        {has_diff, req.path, {}});
    }
    char target[32];
    std::snprintf(target, sizeof target, "/refs/0x%08X", *id);
    res.set_redirect(target);
  });
  svr.Get("/static/app.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(serve::kAppJs), "text/javascript; charset=utf-8");
  });
  svr.Get("/static/style.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(serve::kStyleCss), "text/css; charset=utf-8");
  });
  // Browsers ask for an icon on their own; there is none, and no error either.
  svr.Get("/favicon.ico",
          [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  svr.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    const bool json = req.path.ends_with(".json");
    send_error(res, {404, "no page " + req.path}, json, {has_diff, req.path, {}});
  });

  if (port == 0) {
    bound_port = svr.bind_to_any_port(host);
  } else if (svr.bind_to_port(host, static_cast<int>(port))) {
    bound_port = static_cast<int>(port);
  } else {
    bound_port = -1;
  }
  if (bound_port <= 0) {
    return archive_error(path, "cannot listen on " + host + " port " + std::to_string(port));
  }
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  print("http://" + shown + ":" + std::to_string(bound_port) + "/\n");
  std::fflush(stdout);
  std::fprintf(stderr, "%s: serving %s; Ctrl-C stops\n", std::string(kToolName).c_str(),
               path.c_str());

  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    svr.stop();
  });
  svr.listen_after_bind();
  // Wakes the stopper when the server ended by itself; a signal it took
  // already leaves this one pending in a process that exits now.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return kExitOk;
}

}  // namespace quellmoor_dat::cli
