#include "base/error.h"
#include "options.h"

namespace tarn::portal {

const char* const helpText =
    "usage: tarn-portal [options]\n"
    "\n"
    "A development portal on loopback. Prints \"listen <host:port>\" on standard\n"
    "output once it accepts connections.\n"
    "\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:0, any free port)\n"
    "  --status FILE        serve /launcher/status.json from FILE, re-read on every\n"
    "                       request (a missing file answers 404); default: built-in\n"
    "                       live-looking rows for the public servers\n"
    "  --links FILE         serve /launcher/links.json from FILE likewise; default:\n"
    "                       the launcher's built-in link list\n"
    "  --front HOST:PORT    serve a signed /launcher/discovery.json naming this\n"
    "                       front (development discovery key); it answers 401\n"
    "                       unless the bearer token verifies with the development\n"
    "                       token key\n"
    "  --front-pin PIN      the front's SPKI pin (standard base64)\n"
    "  --front-pin-file FILE\n"
    "                       read the pin from FILE on every request instead\n"
    "  --min-client V       the discovery document's minimum launcher version\n"
    "  --help               this text\n"
    "\n"
    "Always served: /launcher/access.json, the signed DEV access document\n"
    "(development token key) granting the development player some DEV servers;\n"
    "and /launcher/login?cb=URL, the development sign-in: it redirects at once to\n"
    "the callback URL (loopback http addresses only) with a freshly signed relay\n"
    "token (t) and the player's name (name); sid= and name= replace the player.\n"
    "\n"
    "Test routes (any method):\n"
    "  /_test/set?path=P&code=N&delay_ms=M   answer path P with status N (0: the\n"
    "                       route's own answer) after waiting M milliseconds\n"
    "  /_test/reset         forget every override and request count\n"
    "  /_test/hits?path=P   number of requests served on path P\n";

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inlineValue = false;
    if (auto eq = name.find('='); eq != std::string::npos && name.starts_with("--")) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    if (name == "--help" || name == "-h") {
      o.help = true;
      continue;
    }
    std::string* target = nullptr;
    if (name == "--listen") target = &o.listen;
    else if (name == "--status") target = &o.statusFile;
    else if (name == "--links") target = &o.linksFile;
    else if (name == "--front") target = &o.front;
    else if (name == "--front-pin") target = &o.frontPin;
    else if (name == "--front-pin-file") target = &o.frontPinFile;
    else if (name == "--min-client") target = &o.minClient;
    else return fail("tarn-portal: unknown option " + name);
    if (!inlineValue) {
      if (i + 1 >= args.size()) return fail("tarn-portal: " + name + " needs a value");
      value = args[++i];
    }
    *target = value;
  }
  return o;
}

}  // namespace tarn::portal
