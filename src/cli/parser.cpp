#include "ostreld/cli/parser.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "ostreld/core/assert.hpp"
#include "ostreld/core/text.hpp"

namespace ostreld::cli {
namespace {

// Help pages are laid out for a terminal of this many columns, whatever the real one is, so the
// output does not depend on where it is printed.
constexpr std::size_t HELP_WIDTH = 100;
constexpr std::size_t NEXT_LINE_INDENT = 10;
constexpr std::string_view HELP_COMMAND = "help";
constexpr std::string_view HELP_COMMAND_ABOUT =
    "Print this message or the help of the given subcommand(s)";
constexpr std::string_view HELP_COMMAND_ARG = "[COMMAND]...";
constexpr std::string_view HELP_COMMAND_ARG_HELP = "Print help for the subcommand(s)";

const ArgDef& help_flag() {
  static const ArgDef def = [] {
    ArgDef d;
    d.id = d.long_name = "help";
    d.short_name = 'h';
    d.action = ArgAction::Help;
    d.help = "Print help";
    return d;
  }();
  return def;
}

const ArgDef& version_flag() {
  static const ArgDef def = [] {
    ArgDef d;
    d.id = d.long_name = "version";
    d.short_name = 'V';
    d.action = ArgAction::Version;
    d.help = "Print version";
    return d;
  }();
  return def;
}

// The generated `help` subcommand: a list of subcommand names and no options of its own.
const CommandDef& help_command() {
  static const CommandDef def = [] {
    CommandDef c;
    c.name = std::string(HELP_COMMAND);
    c.about = std::string(HELP_COMMAND_ABOUT);
    return c;
  }();
  return def;
}

bool is_help_command(const CommandDef& cmd) {
  return &cmd == &help_command();
}

// Every option of a command in the order of its help: its own, then the generated ones.
std::vector<const ArgDef*> all_args(const CommandDef& cmd) {
  std::vector<const ArgDef*> out;
  if (is_help_command(cmd))
    return out;
  for (const auto& a : cmd.args)
    out.push_back(&a);
  out.push_back(&help_flag());
  if (!cmd.version.empty())
    out.push_back(&version_flag());
  return out;
}

std::vector<const CommandDef*> all_subcommands(const CommandDef& cmd) {
  std::vector<const CommandDef*> out;
  for (const auto& c : cmd.subcommands)
    out.push_back(&c);
  if (cmd.help_subcommand && !cmd.subcommands.empty())
    out.push_back(&help_command());
  return out;
}

std::size_t display_width(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The option as errors and help show it: `--long <VALUE>` or `--flag`.
std::string arg_display(const ArgDef& a) {
  std::string s = "--" + a.long_name;
  if (a.kind != ValueKind::Flag)
    s += " <" + a.value_name + ">";
  return s;
}

// Greedy word wrap at blanks; a word wider than `width` stands alone on its line.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_width = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find(' ', pos);
    if (end == std::string_view::npos)
      end = text.size();
    auto word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty())
      continue;
    auto w = display_width(word);
    if (!line.empty() && line_width + 1 + w > width) {
      lines.push_back(std::move(line));
      line.clear();
      line_width = 0;
    }
    if (!line.empty()) {
      line += ' ';
      ++line_width;
    }
    line += word;
    line_width += w;
  }
  if (!line.empty() || lines.empty())
    lines.push_back(std::move(line));
  return lines;
}

// The help text of an option with its environment variable and default appended.
std::string full_help(const ArgDef& a) {
  std::string h = a.help;
  auto append = [&](const std::string& spec) {
    if (!h.empty())
      h += ' ';
    h += spec;
  };
  if (a.env_name)
    append(fmt::format("[env: {}={}]", *a.env_name, core::utf8_lossy(a.env_value.value_or(""))));
  if (a.default_value) {
    auto shown = core::utf8_lossy(*a.default_value);
    bool has_blank = std::any_of(shown.begin(), shown.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
    append(fmt::format("[default: {}]", has_blank ? core::debug_quote(shown) : shown));
  }
  return h;
}

std::string spaces(std::size_t n) {
  return std::string(n, ' ');
}

// Lays out a two-column list: `left` entries, then their help, wrapped to the help width. When
// the left column takes much of the width and some help would not fit beside it, every entry
// puts its help on the following lines instead.
std::string two_columns(const std::vector<std::pair<std::string, std::string>>& rows,
                        std::size_t column) {
  bool next_line = false;
  if (column<HELP_WIDTH&& static_cast<double>(column) / HELP_WIDTH> 0.40) {
    for (const auto& [left, help] : rows)
      next_line = next_line || display_width(help) > HELP_WIDTH - column;
  }
  std::string out;
  for (const auto& [left, help] : rows) {
    if (!out.empty())
      out += '\n';
    out += left;
    if (help.empty())
      continue;
    if (next_line) {
      for (const auto& l : wrap(help, HELP_WIDTH - NEXT_LINE_INDENT))
        out += "\n" + spaces(NEXT_LINE_INDENT) + l;
      continue;
    }
    out += spaces(column - display_width(left));
    auto width = column < HELP_WIDTH ? HELP_WIDTH - column : 1;
    auto lines = wrap(help, width);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0)
        out += "\n" + spaces(column);
      out += lines[i];
    }
  }
  return out;
}

std::string usage_line(const CommandDef& cmd, std::string_view bin) {
  std::string u = "Usage: " + std::string(bin);
  if (is_help_command(cmd))
    return u + " " + std::string(HELP_COMMAND_ARG);
  bool has_options = std::any_of(cmd.args.begin(), cmd.args.end(),
                                 [](const ArgDef& a) { return a.action == ArgAction::Store; });
  if (has_options)
    u += " [OPTIONS]";
  if (!cmd.subcommands.empty())
    u += " <COMMAND>";
  return u;
}

std::string help_page(const CommandDef& cmd, std::string_view bin) {
  std::string out;
  if (!cmd.about.empty()) {
    for (const auto& line : wrap(cmd.about, HELP_WIDTH))
      out += line + "\n";
    out += "\n";
  }
  out += usage_line(cmd, bin) + "\n";
  std::vector<std::string> sections;

  auto subs = all_subcommands(cmd);
  if (!subs.empty()) {
    std::size_t longest = 0;
    for (const auto* s : subs)
      longest = std::max(longest, display_width(s->name));
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto* s : subs)
      rows.emplace_back("  " + s->name, s->about);
    sections.push_back("Commands:\n" + two_columns(rows, longest + 4));
  }
  if (is_help_command(cmd)) {
    std::vector<std::pair<std::string, std::string>> rows{
        {"  " + std::string(HELP_COMMAND_ARG), std::string(HELP_COMMAND_ARG_HELP)}};
    sections.push_back("Arguments:\n" + two_columns(rows, display_width(HELP_COMMAND_ARG) + 4));
  }
  auto args = all_args(cmd);
  if (!args.empty()) {
    std::size_t longest = 0;
    for (const auto* a : args)
      longest = std::max(longest, display_width(arg_display(*a)));
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto* a : args) {
      std::string left = a->short_name != '\0' ? fmt::format("  -{}, ", a->short_name) : "      ";
      rows.emplace_back(left + arg_display(*a), full_help(*a));
    }
    sections.push_back("Options:\n" + two_columns(rows, longest + 8));
  }
  for (const auto& s : sections)
    out += "\n" + s + "\n";
  return out;
}

// Jaro similarity of two texts, for "did you mean" tips.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty())
    return 1.0;
  if (a.empty() || b.empty())
    return 0.0;
  std::size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t lo = i > range ? i - range : 0;
    std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0)
    return 0.0;
  std::size_t transpositions = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_hit[i])
      continue;
    while (!b_hit[k])
      ++k;
    if (a[i] != b[k])
      ++transpositions;
    ++k;
  }
  double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions) / 2.0) / m) /
         3.0;
}

std::optional<std::string> most_similar(std::string_view typed,
                                        const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const auto& c : candidates) {
    double score = jaro(typed, c);
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

ParseExit refusal(std::string_view message, std::optional<std::string> tip,
                  std::optional<std::string> usage) {
  std::string text = "error: " + std::string(message);
  if (tip)
    text += "\n\n  tip: " + *tip;
  if (usage)
    text += "\n\n" + *usage;
  text += "\n\nFor more information, try '--help'.\n";
  return ParseExit{std::move(text), 2};
}

bool is_new_arg(std::string_view next) {
  return next.size() > 1 && next[0] == '-';
}

}  // namespace

CommandDef& CommandDef::arg(ArgDef def) {
  args.push_back(std::move(def));
  return *this;
}

CommandDef& CommandDef::subcommand(CommandDef def) {
  subcommands.push_back(std::move(def));
  return *this;
}

bool ArgMatches::get_flag(std::string_view id) const {
  auto it = defined_.find(id);
  if (it == defined_.end() || it->second != ValueKind::Flag)
    core::fatal(fmt::format("the command line defines no flag `{}`", id));
  return values_.contains(id);
}

std::optional<std::string> ArgMatches::get_one(std::string_view id) const {
  auto it = defined_.find(id);
  if (it == defined_.end() || it->second == ValueKind::Flag)
    core::fatal(fmt::format("the command line defines no option `{}`", id));
  auto v = values_.find(id);
  if (v == values_.end())
    return std::nullopt;
  return v->second;
}

std::optional<std::pair<std::string_view, const ArgMatches*>> ArgMatches::subcommand() const {
  if (!subcommand_)
    return std::nullopt;
  return std::pair<std::string_view, const ArgMatches*>{subcommand_name_, subcommand_.get()};
}

/// The parse of one call: walks the arguments left to right, one command level at a time.
class ArgParser {
 public:
  ArgParser(const CommandDef& root, std::string bin) : root_(root), bin_(std::move(bin)) {}

  std::optional<ParseExit> parse_level(const CommandDef& cmd, const std::string& bin,
                                       std::span<const std::string> args, ArgMatches& out) {
    for (const auto& a : cmd.args)
      out.defined_.emplace(a.id, a.kind);
    std::set<std::string, std::less<>> seen;
    bool escaped = false;
    std::size_t i = 0;
    while (i < args.size()) {
      const std::string& a = args[i];
      const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
      if (!escaped && a == "--") {
        escaped = true;
        ++i;
        continue;
      }
      if (!escaped && a.starts_with("--")) {
        std::string_view body = std::string_view(a).substr(2);
        std::optional<std::string_view> attached;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
          attached = body.substr(eq + 1);
          body = body.substr(0, eq);
        }
        const ArgDef* def = find_long(cmd, body);
        if (def == nullptr) {
          std::vector<std::string> longs;
          for (const auto* d : all_args(cmd))
            longs.push_back(d->long_name);
          std::optional<std::string> tip;
          if (auto similar = most_similar(body, longs))
            tip = fmt::format("a similar argument exists: '--{}'", *similar);
          return refusal(fmt::format("unexpected argument '--{}' found", core::utf8_lossy(body)),
                         tip, usage_line(cmd, bin));
        }
        bool used_next = false;
        if (auto exit = apply(cmd, bin, *def, attached, next, used_next, out, seen))
          return exit;
        i += used_next ? 2 : 1;
        continue;
      }
      if (!escaped && is_new_arg(a)) {
        bool used_next = false;
        std::string_view cluster = std::string_view(a).substr(1);
        std::size_t j = 0;
        while (j < cluster.size()) {
          const ArgDef* def = find_short(cmd, cluster[j]);
          if (def == nullptr) {
            std::size_t len = 1;
            while (j + len < cluster.size() &&
                   (static_cast<unsigned char>(cluster[j + len]) & 0xC0) == 0x80)
              ++len;
            return refusal(fmt::format("unexpected argument '-{}' found",
                                       core::utf8_lossy(cluster.substr(j, len))),
                           std::nullopt, usage_line(cmd, bin));
          }
          if (def->kind == ValueKind::Flag) {
            if (auto exit = apply(cmd, bin, *def, std::nullopt, nullptr, used_next, out, seen))
              return exit;
            ++j;
            continue;
          }
          auto rest = cluster.substr(j + 1);
          if (rest.starts_with('='))
            rest.remove_prefix(1);
          std::optional<std::string_view> attached;
          if (!rest.empty())
            attached = rest;
          if (auto exit = apply(cmd, bin, *def, attached, next, used_next, out, seen))
            return exit;
          break;
        }
        i += used_next ? 2 : 1;
        continue;
      }
      // A word: a subcommand name where the command has subcommands.
      if (!escaped && !cmd.subcommands.empty()) {
        if (cmd.help_subcommand && a == HELP_COMMAND)
          return help_subcommand(args.subspan(i + 1));
        if (const CommandDef* sub = find_subcommand(cmd, a)) {
          out.subcommand_name_ = sub->name;
          out.subcommand_ = std::make_unique<ArgMatches>();
          if (auto exit =
                  parse_level(*sub, bin + " " + sub->name, args.subspan(i + 1), *out.subcommand_))
            return exit;
          break;
        }
        return unrecognized_subcommand(cmd, bin, a);
      }
      return refusal(fmt::format("unexpected argument '{}' found", core::utf8_lossy(a)),
                     std::nullopt, usage_line(cmd, bin));
    }

    // What the command line did not give comes from the environment, then the default.
    for (const auto& a : cmd.args) {
      if (a.kind == ValueKind::Flag || a.action != ArgAction::Store || out.values_.contains(a.id))
        continue;
      if (a.env_name && a.env_value) {
        if (auto exit = validate(cmd, bin, a, *a.env_value))
          return exit;
        out.values_.emplace(a.id, *a.env_value);
      } else if (a.default_value) {
        out.values_.emplace(a.id, *a.default_value);
      }
    }

    if (cmd.subcommand_required && !out.subcommand_) {
      std::string names;
      for (const auto* s : all_subcommands(cmd)) {
        if (!names.empty())
          names += ", ";
        names += s->name;
      }
      return refusal(fmt::format("'{}' requires a subcommand but one was not provided\n  "
                                 "[subcommands: {}]",
                                 bin, names),
                     std::nullopt, usage_line(cmd, bin));
    }
    return std::nullopt;
  }

 private:
  static const ArgDef* find_long(const CommandDef& cmd, std::string_view name) {
    for (const auto* a : all_args(cmd)) {
      if (a->long_name == name)
        return a;
    }
    return nullptr;
  }

  static const ArgDef* find_short(const CommandDef& cmd, char c) {
    for (const auto* a : all_args(cmd)) {
      if (a->short_name != '\0' && a->short_name == c)
        return a;
    }
    return nullptr;
  }

  static const CommandDef* find_subcommand(const CommandDef& cmd, std::string_view name) {
    for (const auto* s : all_subcommands(cmd)) {
      if (s->name == name)
        return s;
    }
    return nullptr;
  }

  static ParseExit unrecognized_subcommand(const CommandDef& cmd, const std::string& bin,
                                           std::string_view name) {
    std::vector<std::string> names;
    for (const auto* s : all_subcommands(cmd))
      names.push_back(s->name);
    std::optional<std::string> tip;
    if (auto similar = most_similar(name, names))
      tip = fmt::format("a similar subcommand exists: '{}'", *similar);
    return refusal(fmt::format("unrecognized subcommand '{}'", core::utf8_lossy(name)), tip,
                   usage_line(cmd, bin));
  }

  // `help [COMMAND]...`: the help of the command the names lead to, on standard output.
  ParseExit help_subcommand(std::span<const std::string> names) {
    const CommandDef* cmd = &root_;
    std::string bin = bin_;
    for (const auto& name : names) {
      const CommandDef* sub = find_subcommand(*cmd, name);
      if (sub == nullptr)
        return unrecognized_subcommand(root_, bin_, name);
      cmd = sub;
      bin += " " + sub->name;
    }
    return ParseExit{help_page(*cmd, bin), 0};
  }

  std::optional<ParseExit> validate(const CommandDef& cmd, const std::string& bin,
                                    const ArgDef& def, std::string_view value) {
    if (def.kind == ValueKind::Path && value.empty()) {
      return refusal(
          fmt::format("a value is required for '{}' but none was supplied", arg_display(def)),
          std::nullopt, std::nullopt);
    }
    if (def.kind == ValueKind::Text && !core::is_valid_utf8(value)) {
      return refusal("invalid UTF-8 was detected in one or more arguments", std::nullopt,
                     usage_line(cmd, bin));
    }
    if (def.check) {
      if (auto message = def.check(value)) {
        return refusal(fmt::format("invalid value '{}' for '{}': {}", core::utf8_lossy(value),
                                   arg_display(def), *message),
                       std::nullopt, std::nullopt);
      }
    }
    return std::nullopt;
  }

  std::optional<ParseExit> apply(const CommandDef& cmd, const std::string& bin, const ArgDef& def,
                                 std::optional<std::string_view> attached, const std::string* next,
                                 bool& used_next, ArgMatches& out,
                                 std::set<std::string, std::less<>>& seen) {
    if (def.kind == ValueKind::Flag && attached) {
      return refusal(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                 core::utf8_lossy(*attached), arg_display(def)),
                     std::nullopt, usage_line(cmd, bin));
    }
    if (def.action == ArgAction::Help)
      return ParseExit{help_page(cmd, bin), 0};
    if (def.action == ArgAction::Version)
      return ParseExit{fmt::format("{} {}\n", cmd.name, cmd.version), 0};
    if (seen.contains(def.id)) {
      return refusal(
          fmt::format("the argument '{}' cannot be used multiple times", arg_display(def)),
          std::nullopt, usage_line(cmd, bin));
    }
    seen.insert(def.id);
    if (def.kind == ValueKind::Flag) {
      out.values_.insert_or_assign(def.id, "true");
      return std::nullopt;
    }
    std::string value;
    if (attached) {
      value = std::string(*attached);
    } else if (next != nullptr && !is_new_arg(*next)) {
      value = *next;
      used_next = true;
    } else {
      return refusal(
          fmt::format("a value is required for '{}' but none was supplied", arg_display(def)),
          std::nullopt, std::nullopt);
    }
    if (auto exit = validate(cmd, bin, def, value))
      return exit;
    out.values_.insert_or_assign(def.id, std::move(value));
    return std::nullopt;
  }

  const CommandDef& root_;
  std::string bin_;
};

std::expected<ArgMatches, ParseExit> parse_args(const CommandDef& def,
                                                std::span<const std::string> args) {
  // The program is named by the file name it was invoked by, when that is UTF-8.
  std::string bin = def.name;
  if (!args.empty()) {
    std::string_view path = args[0];
    auto slash = path.rfind('/');
    auto file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!file.empty() && core::is_valid_utf8(file))
      bin = std::string(file);
  }
  if (def.help_when_no_args && args.size() <= 1)
    return std::unexpected(ParseExit{help_page(def, bin), 2});
  ArgMatches matches;
  ArgParser parser(def, bin);
  auto rest = args.empty() ? args : args.subspan(1);
  if (auto exit = parser.parse_level(def, bin, rest, matches))
    return std::unexpected(std::move(*exit));
  return matches;
}

std::string render_help(const CommandDef& def, std::span<const std::string> path,
                        std::string_view bin_name) {
  const CommandDef* cmd = &def;
  std::string bin(bin_name);
  for (const auto& name : path) {
    const CommandDef* found = nullptr;
    for (const auto* s : all_subcommands(*cmd)) {
      if (s->name == name)
        found = s;
    }
    if (found == nullptr)
      core::fatal(fmt::format("no subcommand `{}` to render help for", name));
    cmd = found;
    bin += " " + found->name;
  }
  return help_page(*cmd, bin);
}

}  // namespace ostreld::cli
