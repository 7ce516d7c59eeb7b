/*
 * Decodes the compiled-in JSON catalogue of chat templates once, during static initialisation,
 * into a map keyed by each top-level member name, and exposes it read-only through Templates.
 * DecodeCatalogue parses the whole document and turns each entry into an LmTemplate through
 * DecodeEntry, whose helpers treat missing and null members alike. Any library exception, whether
 * from bad syntax or from a member of the wrong type, becomes a failed result for the whole
 * catalogue. If the built-in text fails to decode, a message is printed and the map stays empty,
 * so every InitTemplate call then fails.
 */
#include <nlohmann/json.hpp>
#include <string>

#include "lmtemplate/lmtemplate.h"
#include "support/console.h"

namespace lmtemplate {

extern const char* const kCatalogueJson;  // generated from templates.json

namespace {

using Json = nlohmann::json;

// A member that is missing or null leaves the field absent.
const Json* Member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> OptText(const Json& obj, const char* key) {
  const Json* m = Member(obj, key);
  // get<std::string> throws when the member is present but not a string; the catch in
  // DecodeCatalogue turns that into a failure of the whole document.
  return m ? std::optional(m->get<std::string>()) : std::nullopt;
}

std::optional<std::int64_t> OptInt(const Json& obj, const char* key) {
  const Json* m = Member(obj, key);
  return m ? std::optional(m->get<std::int64_t>()) : std::nullopt;
}

LmTemplate DecodeEntry(const Json& e) {
  LmTemplate t;
  // Text fields fall back to empty strings, while System, Linebreaks, AfterShot and Prefix stay
  // empty optionals when absent, so the renderer can tell absent from empty.
  t.ID = OptText(e, "id").value_or("");
  t.Name = OptText(e, "name").value_or("");
  t.User = OptText(e, "user").value_or("");
  t.Assistant = OptText(e, "assistant").value_or("");
  if (const Json* s = Member(e, "system"))
    t.System = PromptBlock{OptText(*s, "schema").value_or(""), OptText(*s, "message")};
  if (const Json* shots = Member(e, "shots"))
    for (const auto& s : *shots)
      t.Shots.push_back({OptText(s, "user").value_or(""), OptText(s, "assistant").value_or("")});
  if (const Json* stop = Member(e, "stop"))
    for (const auto& s : *stop) t.Stop.push_back(s.get<std::string>());
  if (const Json* lb = Member(e, "linebreaks"))
    t.Linebreaks = SpacingSlots{OptInt(*lb, "system"), OptInt(*lb, "user"), OptInt(*lb, "assistant")};
  t.AfterShot = OptText(e, "afterShot");
  t.Prefix = OptText(e, "prefix");
  return t;
}

std::map<std::string, LmTemplate> DecodeAtStart() {
  auto decoded = DecodeCatalogue(kCatalogueJson);
  if (!decoded) {
    support::Out("Error unmarshalling templates: " + decoded.error().message + "\n");
    return {};
  }
  return std::move(*decoded);
}

const std::map<std::string, LmTemplate> kTemplates = DecodeAtStart();

}  // namespace

const std::map<std::string, LmTemplate>& Templates = kTemplates;

support::Result<std::map<std::string, LmTemplate>> DecodeCatalogue(const std::string& json) {
  try {
    std::map<std::string, LmTemplate> out;
    const Json doc = Json::parse(json);
    // The map key is the member name in the document, not the entry's own "id" field, so the two
    // may differ.
    for (const auto& [id, entry] : doc.items()) out.emplace(id, DecodeEntry(entry));
    return out;
  } catch (const Json::exception& e) {
    return support::Fail(e.what());
  }
}

support::Result<LmTemplate> InitTemplate(const std::string& name) {
  auto it = Templates.find(name);
  if (it == Templates.end()) return support::Fail("No template named " + name);
  return it->second;  // a deep copy: the entry holds values only
}

}  // namespace lmtemplate
