/*
 * Turns an argument list into an Options value by way of tables that pair each flag name with a
 * pointer to the Options member it sets. The parser, the usage text and the check for a given flag
 * all work from these tables. The kind of member pointer held in a row decides how its value is
 * read, printed and tested. Values are stored while parsing goes on, so after an error the flags
 * before the bad one have already been written.
 */
#include "security/cmd/startup/flags.h"

#include <array>
#include <charconv>
#include <span>
#include <stdexcept>
#include <variant>

namespace security::node {
namespace {

using Member = std::variant<std::string Options::*, bool Options::*, int64_t Options::*>;

// Names are stored without dashes. Both views must refer to text that outlives the table, as
// string literals do.
struct Flag {
  std::string_view name;
  Member member;
  std::string_view usage;
};

// The flags in the order of their names, as the usage lists them.
const std::array<Flag, 18>& table() {
  // Change the 18 together with the rows: one row too few still compiles and leaves an entry with
  // an empty name at the end.
  static const std::array<Flag, 18> flags = {{
      {"allow-loopback-runtime", &Options::allowLoopbackRuntime, "private audience-pinned fixture only"},
      {"audit-profile", &Options::auditProfile, "authenticate existing ledger without mutation or replay"},
      {"capabilities", &Options::capabilities, "print public package capabilities"},
      {"device", &Options::device, "installation ID"},
      {"directory", &Options::directory, "private local directory"},
      {"expected-memory-profile-sha", &Options::expectedMemoryProfileSHA, "SHA256 of the current sealed profile"},
      {"initialize-fresh-memory-network", &Options::initializeFreshMemoryNetwork,
       "offline first-owner encrypted memory setup"},
      {"install-memory-profile", &Options::installMemoryProfile,
       "offline private semantic profile setup; no service restart"},
      {"join-installation", &Options::joinInstallation, "fresh joining identity; no account network root"},
      {"native-memory-network", &Options::nativeMemoryNetwork, "local sealed semantic memory; explicit pilot only"},
      {"native-provider-network", &Options::nativeProviderNetwork,
       "local sealed data-provider receiver; explicit pilot only"},
      {"native-task-network", &Options::nativeTaskNetwork, "local sealed installation network; explicit pilot only"},
      {"network", &Options::network, "network ID"},
      {"protected-owner-uid", &Options::protectedOwnerUID,
       "protected system mode owner UID; separate agent UID required"},
      {"provision", &Options::provision, "initial owner-local provisioning only"},
      {"socket", &Options::socket, "protected /run Unix socket"},
      {"update-capabilities", &Options::updateCapabilities,
       "публичные версии для проверки обновления без профиля"},
      {"upgrade-memory-profile", &Options::upgradeMemoryProfile,
       "offline guarded replacement of an existing semantic profile"},
  }};
  return flags;
}

// The standalone broker's flags, in the order of their names.
const std::array<Flag, 8>& standaloneTable() {
  static const std::array<Flag, 8> flags = {{
      {"audit-profile", &Options::auditProfile, "проверить приватный снимок без запуска службы"},
      {"device", &Options::device, "installation ID"},
      {"directory", &Options::directory, "private local directory"},
      {"join-installation", &Options::joinInstallation, "fresh joining identity; no account network root"},
      {"network", &Options::network, "network ID"},
      {"protected-owner-uid", &Options::protectedOwnerUID,
       "protected system mode owner UID; separate agent UID required"},
      {"provision", &Options::provision, "initial owner-local provisioning only"},
      {"socket", &Options::socket, "protected /run Unix socket"},
  }};
  return flags;
}

std::span<const Flag> flagsOf(Program program) {
  if (program == Program::standalone) return standaloneTable();
  return table();
}

// Matches the exact name, with no abbreviations; nullptr means unknown. given() relies on the
// default program.
const Flag* find(std::string_view name, Program program = Program::node) {
  for (const Flag& f : flagsOf(program)) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Accepts just the spellings listed; for others, such as "yes", it returns false and leaves `out`
// alone.
bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    // The result is true here as well: it reports that the text was understood, while `out`
    // carries the false.
    if (v == f) return out = false, true;
  }
  return false;
}

bool parseInt(std::string_view v, int64_t& out) {
  // std::from_chars takes a minus but no plus, so one plus is removed first. Without the second
  // check "+-5" would pass as -5.
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '-') return false;
  }
  const char* end = v.data() + v.size();
  auto [p, ec] = std::from_chars(v.data(), end, out);
  // The whole text must be used up: "12x" fails although `out` already holds 12, so use `out` only
  // on success. A number too large for 64 bits fails through `ec`.
  return !v.empty() && ec == std::errc() && p == end;
}

}  // namespace

// A flag given twice keeps its last value. `out.positional` is replaced only when parsing
// succeeds.
ParseResult parseFlags(const std::vector<std::string>& args, Options& out, Program program) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // Leaves before `i` moves on, so this argument becomes the first positional one. A lone "-"
    // and an empty argument end up here too.
    if (arg.size() < 2 || arg[0] != '-') break;
    ++i;
    // `i` is already past the "--", which keeps it out of the positional arguments.
    if (arg == "--") break;
    // Drops one or two dashes; a third stays in front of the name and is refused just below.
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return {ParseResult::error, "bad flag syntax: " + arg};
    }
    std::string_view value;
    bool hasValue = false;
    // Splits at the first "=" only: "-socket=a=b" gives the value "a=b". `hasValue` tells
    // "-socket=" (an empty value) from "-socket" (value in the next argument).
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* f = find(name, program);
    if (f == nullptr) {
      // Reached only for names the table lacks, so a row called "h" or "help" would win over this.
      if (name == "h" || name == "help") return {ParseResult::help, ""};
      return {ParseResult::error, "flag provided but not defined: -" + std::string(name)};
    }
    // A boolean flag never takes the next argument: "-provision false" sets true, and "false" then
    // ends the parsing as a positional argument.
    if (auto b = std::get_if<bool Options::*>(&f->member)) {
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return {ParseResult::error,
                "invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) + ": parse error"};
      }
      out.*(*b) = v;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return {ParseResult::error, "flag needs an argument: -" + std::string(name)};
      // The next argument is taken whatever it looks like: "-directory -provision" stores
      // "-provision" as the directory.
      value = args[i++];
    }
    if (auto s = std::get_if<std::string Options::*>(&f->member)) {
      out.*(*s) = std::string(value);
    } else {
      // Parsed into a local, so a bad number leaves the option as it was.
      int64_t n = 0;
      if (!parseInt(value, n)) {
        return {ParseResult::error,
                "invalid value \"" + std::string(value) + "\" for flag -" + std::string(name) + ": parse error"};
      }
      out.*std::get<int64_t Options::*>(f->member) = n;
    }
  }
  out.positional.assign(args.begin() + long(i), args.end());
  return {};
}

std::string usage(std::string_view name, Program program) {
  std::string u = "Usage of " + std::string(name) + ":\n";
  for (const Flag& f : flagsOf(program)) {
    u += "  -" + std::string(f.name);
    // The defaults shown follow from the kind of flag and are not read from Options, so they must
    // agree with its initialisers.
    std::string fallback;
    if (std::holds_alternative<std::string Options::*>(f.member)) {
      u += " string";
      fallback = "\"\"";
    } else if (std::holds_alternative<int64_t Options::*>(f.member)) {
      u += " int";
      fallback = "-1";
    } else {
      fallback = "false";
    }
    u += "\n    \t" + std::string(f.usage) + " (default " + fallback + ")\n";
  }
  return u;
}

// Judges by the stored value, not by what was typed: "-socket=" and "-provision=false" count as
// not given. The node's table is searched in every case; it also holds each name of the standalone
// one.
bool given(const Options& o, std::string_view name) {
  const Flag* f = find(name);
  if (f == nullptr) throw std::logic_error("unknown flag");
  if (auto s = std::get_if<std::string Options::*>(&f->member)) return !(o.*(*s)).empty();
  if (auto b = std::get_if<bool Options::*>(&f->member)) return o.*(*b);
  return o.*std::get<int64_t Options::*>(f->member) >= 0;
}

}  // namespace security::node
