/*
 * Locates, parses and converts the server configuration file, and can write a first one holding a
 * random API key. InitTemplate-style lookup is not involved: InitConf tries server.config.<ext>
 * for each extension in kFormats order and reads the first regular file it finds with that
 * format's reader. The tree's keys are lowered at every depth, then ConfFromTree maps the known
 * keys onto types::Conf, converting each value to the shape its field needs with ToList, ToMap and
 * ScalarText. Create writes YAML built by ConfigYaml from generateRandomKey's output and leaves an
 * existing entry untouched.
 */
#include "server/conf/conf.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/conf/formats/formats.h"
#include "support/console.h"
#include "support/text_form.h"
#include "support/yaml_values.h"

namespace conf {
namespace {

using support::Value;
namespace fs = std::filesystem;

struct Format {
  const char* ext;
  formats::Reader read;
};

constexpr Format kFormats[] = {
    {"json", formats::ParseJson},         {"toml", formats::ParseToml},
    {"yaml", formats::ParseYamlDoc},      {"yml", formats::ParseYamlDoc},
    {"properties", formats::ParseProperties}, {"props", formats::ParseProperties},
    {"prop", formats::ParseProperties},   {"hcl", formats::ParseHcl},
    {"tfvars", formats::ParseHcl},        {"dotenv", formats::ParseDotenv},
    {"env", formats::ParseDotenv},        {"ini", formats::ParseIni},
};

// ASCII only; bytes outside A to Z, including those of UTF-8 sequences, pass through unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The text of a scalar as a configuration value; lists and maps give "".
std::string ScalarText(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {  // shortest decimal form, never with an exponent
    // 400 bytes covers the fixed form of any finite double, whose largest values have 309 integer
    // digits and smallest about 324 decimals; for example 0.1 gives "0.1" and 1e21 gives
    // "1000000000000000000000".
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : support::FormatFloatShortest(v.get<double>());
  }
  if (support::IsTime(v)) return support::TimeText(v);
  return "";
}

std::vector<std::string> ToList(const Value& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(ScalarText(e));
  } else if (v.is_string()) {
    // A plain string is split at white space, so "a b  c" becomes three items; this is how the
    // flat formats write lists.
    std::istringstream words(v.get<std::string>());
    for (std::string w; words >> w;) out.push_back(w);
  } else if (!v.is_object()) {
    out.push_back(ScalarText(v));
  }
  return out;
}

types::StringMap ToMap(const Value& v) {
  types::StringMap out;
  if (v.is_object()) {
    // Nested lists or maps as values become "" through ScalarText.
    for (const auto& [k, e] : v.items()) out[k] = ScalarText(e);
  } else if (v.is_string()) {
    // The string is read as JSON without exceptions; bad JSON or anything other than an object
    // gives an empty map, and non-string members are dropped.
    const Value inner = Value::parse(v.get<std::string>(), nullptr, false);
    if (inner.is_object())
      for (const auto& [k, e] : inner.items())
        if (e.is_string()) out[k] = e.get<std::string>();
  }
  return out;
}

// The file's value for `key`, or nullptr when absent or null.
const Value* Get(const Value& tree, const char* key) {
  if (!tree.is_object()) return nullptr;
  auto it = tree.find(key);
  return it == tree.end() || it->is_null() ? nullptr : &*it;
}

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

Value LowerKeys(const Value& v) {
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& [k, e] : v.items()) out[Lower(k)] = LowerKeys(e);
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(LowerKeys(e));
    return out;
  }
  return v;
}

types::Conf ConfFromTree(const Value& tree) {
  types::Conf c;
  const Value* v = Get(tree, "origins");
  // Only origins has a default, and an explicit null counts as absent and also gets "localhost".
  c.Origins = v ? ToList(*v) : std::vector<std::string>{"localhost"};
  if ((v = Get(tree, "api_key"))) c.ApiKey = ScalarText(*v);
  if ((v = Get(tree, "cmd_api_key"))) c.CmdApiKey = ScalarText(*v);
  if ((v = Get(tree, "features"))) c.Features = ToList(*v);
  if ((v = Get(tree, "models"))) c.Models = ToMap(*v);
  if ((v = Get(tree, "oai_api"))) c.OaiApiParams = ToMap(*v);
  return c;
}

support::Result<types::Conf> InitConf(const std::string& dir) {
  std::error_code ec;
  // On error absolute leaves an empty path; lexically_normal removes "." and ".." parts without
  // touching the file system, and the trimmed form below only appears in the not-found message.
  const fs::path base = fs::absolute(dir.empty() ? "." : dir, ec).lexically_normal();
  std::string abs = base.string();
  if (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  for (const Format& f : kFormats) {
    const fs::path file = base / (std::string("server.config.") + f.ext);
    struct stat st {};
    // A failed stat, such as a missing or unreadable entry, or a directory moves on to the next
    // extension.
    if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    if (!in || !(text << in.rdbuf())) {
      // An empty file leaves the stream's failbit set; only a real error counts.
      if (!in.is_open()) return support::Fail("open " + file.string() + ": " + ErrnoText(errno));
    }
    // The first usable candidate decides the outcome: a parse error is returned rather than
    // falling through to later extensions.
    auto tree = f.read(text.str());
    if (!tree) return support::Fail("While parsing config: " + tree.error().message);
    // Keys are lowered before lookup, so API_KEY and Api_Key both reach ApiKey.
    return ConfFromTree(LowerKeys(*tree));
  }
  return support::Fail("Config File " + support::Quote("server.config") + " Not Found in " +
                       support::Quote("[" + abs + "]"));
}

support::Result<std::string> generateRandomKey() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop keeps filling the remainder, and
  // an interrupted call is retried.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::Fail(ErrnoText(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  // Each byte gives two digits, high nibble first: 0x3A gives "3a".
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 0xF];
  }
  return key;
}

std::string ConfigYaml(const std::string& key) {
  // A key that ResolvePlainScalar resolves to a number is quoted so that reading the file back
  // gives a string; other keys are written bare.
  const Value resolved = support::ResolvePlainScalar(key);
  const bool numeric = resolved.is_number();
  return "api_key: " + (numeric ? "\"" + key + "\"" : key) +
         "\norigins:\n    - http://localhost:5173\n    - http://localhost:5143\n";
}

support::Status Create(const std::string& dir) {
  const std::string path = (fs::path(dir) / "server.config.yaml").string();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    support::Out("Config file already exists. Skipping creation.\n");
    return {};
  }
  auto key = generateRandomKey();
  if (!key) return std::unexpected(key.error());
  const std::string text = ConfigYaml(*key);
  // Mode 0600 limits the new file to reading and writing by its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {};  // a failed write is not reported
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  return {};
}

}  // namespace conf
