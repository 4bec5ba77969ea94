// serve in a build without cpp-httplib (the Windows cross build): the verb
// is listed, and says what it needs.
#include "../common.hpp"
#include "../verbs.hpp"

namespace quellmoor_dat::cli {

constexpr std::string_view kServeOptions[] = {"--host", "--port"};

const Verb kServeVerb{
    "serve",
    "a read-only local web page over the archive (not in this build)",
    "Usage: quellmoor-dat serve ARCHIVE [OTHER] [--host ADDR] [--port N]\n"
    "\n"
    "This build of quellmoor-dat has no web server: it was built without\n"
    "cpp-httplib. See docs/serve.md.\n"
    "\n"
    "Example (in a build with it):\n"
    "  quellmoor-dat serve client_portal.dat   # then open the address it prints\n",
    run_serve,
    kServeOptions,
};

int run_serve(std::span<char* const> args) {
  const auto parsed = verb_args(kServeVerb, args, 1, 2);
  if (!parsed) return parsed.error();
  return usage_error(kServeVerb.name, "this build has no web server (built without cpp-httplib)",
                     kServeVerb.help);
}

}  // namespace quellmoor_dat::cli
