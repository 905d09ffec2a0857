#!/usr/bin/env python3
"""Writes the C++ message catalogue from the language files in this folder.

Usage: generate_catalogue.py SOURCE_DIR OUTPUT_DIR

en.json defines every key (its kind and placeholders); the other files give the texts of their
language. Any fault in a file that exists fails the build with the file, the key and the reason.
A language whose file does not exist yet gets the English texts and a warning.
See README.md for the file format.
"""

import json
import os
import re
import sys

# (file stem, class suffix, localeId) in the order of the language table.
LANGUAGES = [
    ("de", "De", "de"),
    ("en", "En", "en"),
    ("es", "Es", "es"),
    ("fr", "Fr", "fr"),
    ("it", "It", "it"),
    ("ja", "Ja", "ja"),
    ("ko", "Ko", "ko"),
    ("pt", "Pt", "pt"),
    ("ru", "Ru", "ru"),
    ("zh", "Zh", "zh"),
    ("zh_TW", "ZhTw", "zh_TW"),
]
KINDS = ("text", "format", "plural")
TYPES = ("text", "integer", "value")
FORM_NAMES = ("zero", "one", "two", "few", "many", "other")
# Languages whose CLDR "one" category holds integers other than 1: there a one form that can be
# reached by such a count must show the count instead of a fixed "1".
ONE_COVERS = {"ru": "21, 31, \u2026", "fr": "0", "pt": "0"}
PLACEHOLDER = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")
IDENT = re.compile(r"^[a-z][A-Za-z0-9]*$")
CPP_RESERVED = {
    "and", "auto", "bool", "break", "case", "catch", "char", "class", "const", "continue",
    "default", "delete", "do", "double", "else", "enum", "explicit", "false", "float", "for",
    "friend", "goto", "if", "int", "long", "namespace", "new", "not", "operator", "or",
    "private", "protected", "public", "return", "short", "signed", "sizeof", "static", "struct",
    "switch", "template", "this", "throw", "true", "try", "typedef", "union", "unsigned",
    "using", "virtual", "void", "volatile", "while",
}
# Members of AppLocalizations that a key may not shadow.
MEMBERS = {"of", "current", "setCurrent", "localeId"}


class CatalogueError(Exception):
    pass


def fail(path, key, reason):
    where = f"{os.path.basename(path)}"
    if key:
        where += f": key \"{key}\""
    raise CatalogueError(f"{where}: {reason}")


def load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f, object_pairs_hook=_no_duplicates(path))
    except json.JSONDecodeError as e:
        raise CatalogueError(f"{os.path.basename(path)}: not valid JSON: {e}")
    if not isinstance(data, dict):
        fail(path, None, "the file must hold one JSON object")
    return data


def _no_duplicates(path):
    def hook(pairs):
        seen = {}
        for k, v in pairs:
            if k in seen:
                fail(path, k, "given twice")
            seen[k] = v
        return seen
    return hook


def template_parts(path, key, text):
    """Splits a text into literal pieces and placeholder names; any other brace is a fault."""
    parts = []
    pos = 0
    for m in PLACEHOLDER.finditer(text):
        if m.start() > pos:
            parts.append(("lit", text[pos:m.start()]))
        parts.append(("ph", m.group(1)))
        pos = m.end()
    if pos < len(text):
        parts.append(("lit", text[pos:]))
    for kind, piece in parts:
        if kind == "lit" and ("{" in piece or "}" in piece):
            fail(path, key, f"stray brace in {text!r} (a placeholder is {{name}})")
    return parts


def check_placeholders(path, key, text, allowed, required, form=None):
    what = f"form \"{form}\"" if form else "text"
    parts = template_parts(path, key, text)
    used = [p for k, p in parts if k == "ph"]
    for name in used:
        if name not in allowed:
            fail(path, key, f"{what} has placeholder {{{name}}} that the key does not have"
                 + (f" (it has: {', '.join('{' + a + '}' for a in allowed)})" if allowed else ""))
    for name in set(used):
        if used.count(name) > 1:
            fail(path, key, f"{what} uses {{{name}}} more than once")
    for name in required:
        if name not in used:
            fail(path, key, f"{what} lost placeholder {{{name}}}")
    return parts


def read_definitions(path):
    data = load_json(path)
    keys = []
    for name, value in data.items():
        if name.startswith("@"):
            base = name[1:]
            if base not in data:
                fail(path, base, "has a description but no text")
            continue
        if not IDENT.match(name) or name in CPP_RESERVED or name in MEMBERS:
            fail(path, name, "a key is a lowerCamel name that is not a C++ word")
        meta = data.get("@" + name)
        if not isinstance(meta, dict):
            fail(path, name, "needs its description \"@" + name + "\" with its kind")
        unknown = set(meta) - {"kind", "placeholders", "forms", "sameInAllLanguages"}
        if unknown:
            fail(path, name, f"description has unknown fields {sorted(unknown)}")
        kind = meta.get("kind")
        if kind not in KINDS:
            fail(path, name, f"kind must be one of {KINDS}")
        placeholders = []
        for p in meta.get("placeholders", []):
            if not isinstance(p, dict) or set(p) != {"name", "type"}:
                fail(path, name, "a placeholder is {\"name\": ..., \"type\": ...}")
            if not re.match(r"^[a-z][A-Za-z0-9]*$", p["name"]) or p["name"] in CPP_RESERVED:
                fail(path, name, f"placeholder name {p['name']!r} is not usable as a C++ name")
            if p["type"] not in TYPES:
                fail(path, name, f"placeholder type must be one of {TYPES}")
            if any(q[0] == p["name"] for q in placeholders):
                fail(path, name, f"placeholder {p['name']} given twice")
            placeholders.append((p["name"], p["type"]))
        if kind == "text" and placeholders:
            fail(path, name, "a text key has no placeholders")
        if kind == "format" and not placeholders:
            fail(path, name, "a format key needs placeholders")
        if kind == "plural" and (len(placeholders) != 1 or placeholders[0][1] != "integer"):
            fail(path, name, "a plural key has exactly one integer placeholder (the count)")
        forms = meta.get("forms", {})
        if not isinstance(forms, dict):
            fail(path, name, "forms maps a language to its list of plural forms")
        known = {lang for lang, _, _ in LANGUAGES}
        for lang, names in forms.items():
            if lang not in known:
                fail(path, name, f"forms for unknown language {lang!r}")
            if not isinstance(names, list) or not names or "other" not in names or \
                    any(n not in FORM_NAMES for n in names) or len(set(names)) != len(names):
                fail(path, name, f"forms of {lang}: a list of {FORM_NAMES} holding \"other\"")
        if kind == "plural" and set(forms) != known:
            fail(path, name, "a plural key lists its forms for every language")
        if kind == "format" and forms and [t for _, t in placeholders] != ["integer"]:
            fail(path, name, "a format key that is plural in some languages has one integer placeholder")
        if kind == "text" and forms:
            fail(path, name, "a text key has no plural forms")
        keys.append({
            "name": name,
            "kind": kind,
            "placeholders": placeholders,
            "forms": forms,
            "same": bool(meta.get("sameInAllLanguages", False)),
        })
    return keys


def read_language(path, lang, keys, english, may_omit):
    """Returns {key: str or {form: str}} for the keys the file defines."""
    data = load_json(path)
    by_name = {k["name"]: k for k in keys}
    for name in data:
        if name.startswith("@"):
            fail(path, name, "descriptions belong in en.json only")
        if name not in by_name:
            fail(path, name, "unknown key (not in en.json)")
    texts = {}
    for key in keys:
        name = key["name"]
        if name not in data:
            if may_omit:
                continue
            fail(path, name, "missing")
        value = data[name]
        texts[name] = check_value(path, lang, key, value)
        if key["same"] and value != english[name]:
            fail(path, name, f"is the same in every language: {english[name]!r}")
    return texts


def check_value(path, lang, key, value):
    name = key["name"]
    allowed = [p for p, _ in key["placeholders"]]
    forms = key["forms"].get(lang)
    if forms is None:
        if not isinstance(value, str):
            fail(path, name, "must be a text (a string) in this language")
        if not value.strip():
            fail(path, name, "empty text")
        check_placeholders(path, name, value, allowed, allowed)
        return value
    if not isinstance(value, dict):
        fail(path, name, f"must be an object of the plural forms {forms} in this language")
    for form in value:
        if form not in forms:
            fail(path, name, f"plural form \"{form}\" is not allowed in {lang} (allowed: {forms})")
    for form in forms:
        if form not in value:
            fail(path, name, f"plural form \"{form}\" missing (needed in {lang}: {forms})")
    for form, text in value.items():
        if not isinstance(text, str) or not text.strip():
            fail(path, name, f"form \"{form}\" must be a non-empty text")
        if form == "zero":
            required = []
        elif form == "one":
            reachable_elsewhere = lang == "ru" or (lang in ONE_COVERS and "zero" not in forms)
            required = allowed if reachable_elsewhere else []
            if reachable_elsewhere and PLACEHOLDER.search(text) is None:
                fail(path, name, f"form \"one\" must show the count: in {lang} it also serves "
                     f"{ONE_COVERS[lang]}")
        else:
            required = allowed
        check_placeholders(path, name, text, allowed, required, form)
    return dict(value)


# ---------------------------------------------------------------------------------------------
# C++ output

def cpp_string(text):
    out = []
    for ch in text:
        c = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == "\"":
            out.append("\\\"")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif c < 0x20 or c == 0x7F:
            out.append(f"\\{c:03o}")
        elif c < 0x80:
            out.append(ch)
        elif c <= 0xFFFF:
            out.append(f"\\u{c:04X}")
        else:
            out.append(f"\\U{c:08X}")
    return "QStringLiteral(\"" + "".join(out) + "\")"


CPP_TYPES = {"text": "const QString&", "integer": "int", "value": "const QVariant&"}


def signature(key, with_names=True):
    if key["kind"] == "text":
        return f"{key['name']}()"
    params = ", ".join(f"{CPP_TYPES[t]} {n}" if with_names else CPP_TYPES[t]
                       for n, t in key["placeholders"])
    return f"{key['name']}({params})"


def value_expr(name, type_):
    if type_ == "text":
        return name
    if type_ == "integer":
        return f"QString::number({name})"
    return f"l10n_detail::valueText({name})"


def fill_expr(text, placeholders):
    """The text with each value put in at its brace, built piece by piece: a value is never read
    again for braces of its own."""
    types = dict(placeholders)
    pieces = []
    for kind, piece in template_parts("", "", text):
        if kind == "lit":
            pieces.append(cpp_string(piece))
        else:
            pieces.append(value_expr(piece, types[piece]))
    if not pieces:
        return "QString()"
    if len(pieces) == 1 and not pieces[0].startswith(("QStringLiteral", "QString::", "l10n_detail")):
        return f"QString({pieces[0]})"
    return " + ".join(pieces)


def body(key, value, rules_lang):
    if isinstance(value, str):
        if key["kind"] == "text":
            return f"  return {cpp_string(value)};\n"
        return f"  return {fill_expr(value, key['placeholders'])};\n"
    count = key["placeholders"][0][0]
    order = [f for f in FORM_NAMES if f in value]
    available = " | ".join(f"l10n_detail::form(PluralForm::{f})" for f in order)
    out = [f"  switch (l10n_detail::choosePluralForm(QStringLiteral(\"{rules_lang}\"), {count}, "
           f"{available})) {{\n"]
    for f in order:
        if f == "other":
            continue
        out.append(f"    case PluralForm::{f}:\n"
                   f"      return {fill_expr(value[f], key['placeholders'])};\n")
    out.append("    default:\n"
               f"      return {fill_expr(value['other'], key['placeholders'])};\n")
    out.append("  }\n")
    return "".join(out)


HEADER = """// Generated by app/l10n/generate_catalogue.py from app/l10n/*.json. Do not edit.
"""


def write_if_changed(path, content):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(tmp, path)


def generate(source_dir, out_dir):
    en_path = os.path.join(source_dir, "en.json")
    keys = read_definitions(en_path)
    # English texts, checked against their own descriptions.
    en_data = {k: v for k, v in load_json(en_path).items() if not k.startswith("@")}
    english = {}
    for key in keys:
        english[key["name"]] = check_value(en_path, "en", key, en_data[key["name"]])

    catalogues = {}  # lang -> (texts, rules language, from file)
    warnings = []
    for stem, _, locale_id in LANGUAGES:
        if stem == "en":
            catalogues[stem] = (english, "en", True)
            continue
        path = os.path.join(source_dir, stem + ".json")
        if not os.path.exists(path):
            if stem == "zh_TW":
                warnings.append(f"{stem}.json does not exist yet: traditional Chinese shows the "
                                "simplified-Chinese catalogue")
                catalogues[stem] = ({}, None, False)
            else:
                warnings.append(f"{stem}.json does not exist yet: that language shows English")
                catalogues[stem] = (english, "en", False)
            continue
        texts = read_language(path, stem, keys, english, may_omit=(stem == "zh_TW"))
        catalogues[stem] = (texts, locale_id, True)

    os.makedirs(out_dir, exist_ok=True)
    write_if_changed(os.path.join(out_dir, "app_localizations.h"), abstract_header(keys))
    write_if_changed(os.path.join(out_dir, "app_localizations_langs.h"), langs_header(keys, catalogues))
    write_if_changed(os.path.join(out_dir, "app_localizations_index.h"), index_header())
    write_if_changed(os.path.join(out_dir, "app_localizations_generated.cpp"),
                     definitions(keys, catalogues))
    return warnings


def abstract_header(keys):
    h = [HEADER, """#pragma once

// The message catalogue: one accessor per key; AppLocalizationsDe ... AppLocalizationsZhTw (in
// l10n/app_localizations_langs.h) implement it.
//
// Views take texts with AppLocalizations::of(this).key(...). The root view owns the current
// catalogue and hands it over with AppLocalizations::setCurrent() on start and on every language
// switch (see app/l10n/language_switch.h, which also re-texts the widgets); of() fails at once
// when no catalogue is set.
//
// Format texts put each value in once, at its brace (a value holding "{x}" stays as it is);
// integers are plain decimal digits; a value placeholder (QVariant) shows its own text form.

#include <QString>
#include <QVariant>

#include <memory>
#include <stdexcept>

class QLocale;
class QWidget;

namespace tessard::app {

class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;
  AppLocalizations(const AppLocalizations&) = delete;
  AppLocalizations& operator=(const AppLocalizations&) = delete;

  // "de", "en", ..., "zh", or "zh_TW": picks the plural rules.
  QString localeId() const { return _localeId; }

  // The root's current catalogue; a widget shown before the root set one is a programming error
  // and ends the program. The reference stays valid until the next setCurrent().
  static const AppLocalizations& of(const QWidget* widget);
  // The current catalogue, or nullptr before the root set one.
  static const AppLocalizations* current();
  // Called by the root view (and by tests that show views without the root).
  static void setCurrent(std::shared_ptr<const AppLocalizations> catalogue);

"""]
    for key in keys:
        h.append(f"  virtual QString {signature(key)} const = 0;\n")
    h.append("""
 protected:
  explicit AppLocalizations(QString localeId) : _localeId(std::move(localeId)) {}

 private:
  QString _localeId;
};

// The error of lookupAppLocalizations for a language without a catalogue.
class UnsupportedLocaleError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A new catalogue for the locale: zh with region TW gives traditional Chinese, otherwise the
// language code decides (region and script play no part). Throws UnsupportedLocaleError for
// any other language.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QLocale& locale);

// True when the locale's language has a catalogue; the region plays no part.
bool isSupported(const QLocale& locale);

}  // namespace tessard::app
""")
    return "".join(h)


def langs_header(keys, catalogues):
    h = [HEADER, """#pragma once

// The eleven catalogues. AppLocalizationsZhTw takes the simplified-Chinese text of every key
// that it does not define itself.

#include "l10n/app_localizations.h"

namespace tessard::app {

"""]
    for stem, cls, locale_id in LANGUAGES:
        texts, _, _ = catalogues[stem]
        if stem == "zh_TW":
            h.append(f"class AppLocalizations{cls} : public AppLocalizationsZh {{\n public:\n"
                     f"  AppLocalizations{cls}() : AppLocalizationsZh(QStringLiteral(\"{locale_id}\")) {{}}\n\n")
            own = [k for k in keys if k["name"] in texts]
        else:
            h.append(f"class AppLocalizations{cls} : public AppLocalizations {{\n public:\n"
                     f"  AppLocalizations{cls}() : AppLocalizations(QStringLiteral(\"{locale_id}\")) {{}}\n\n")
            own = keys
        for key in own:
            h.append(f"  QString {signature(key)} const override;\n")
        if stem == "zh":
            h.append("\n protected:\n  explicit AppLocalizationsZh(QString localeId)"
                     " : AppLocalizations(std::move(localeId)) {}\n")
        h.append("};\n\n")
    h.append("}  // namespace tessard::app\n")
    return "".join(h)


def index_header():
    return HEADER + """#pragma once

// Every key by name, for tests and tools that walk the whole catalogue.

#include "l10n/app_localizations.h"

#include <QStringList>
#include <QVariantList>

#include <optional>

namespace tessard::app {

struct AppLocalizationsKey {
  QString name;
  QString kind;                // "text", "format" or "plural"
  QStringList placeholders;    // names, in accessor order
  QStringList placeholderTypes;  // "text", "integer" or "value", same order
};

const QList<AppLocalizationsKey>& appLocalizationsKeys();

// Calls the accessor named key with args (converted to the accessor's parameter types);
// nullopt for an unknown key or a wrong number of arguments.
std::optional<QString> appLocalizationsCall(const AppLocalizations& catalogue, const QString& key,
                                            const QVariantList& args);

// localeIds whose language file did not exist at build time (they show English, zh_TW the zh
// catalogue).
QStringList appLocalizationsMissingLanguages();

}  // namespace tessard::app
"""


def definitions(keys, catalogues):
    c = [HEADER, """#include "l10n/app_localizations_langs.h"
#include "l10n/app_localizations_index.h"

#include "app/l10n/plural_rules.h"

namespace tessard::app {

using l10n_detail::PluralForm;

"""]
    for stem, cls, _ in LANGUAGES:
        texts, rules, _ = catalogues[stem]
        own = [k for k in keys if k["name"] in texts] if stem == "zh_TW" else keys
        for key in own:
            c.append(f"QString AppLocalizations{cls}::{signature(key)} const {{\n")
            c.append(body(key, texts[key["name"]], rules or stem))
            c.append("}\n\n")
    # index
    c.append("const QList<AppLocalizationsKey>& appLocalizationsKeys() {\n"
             "  static const QList<AppLocalizationsKey> keys = {\n")
    for key in keys:
        names = ", ".join(cpp_string(n) for n, _ in key["placeholders"])
        types = ", ".join(cpp_string(t) for _, t in key["placeholders"])
        c.append(f"      {{{cpp_string(key['name'])}, {cpp_string(key['kind'])}, {{{names}}}, {{{types}}}}},\n")
    c.append("  };\n  return keys;\n}\n\n")
    c.append("std::optional<QString> appLocalizationsCall(const AppLocalizations& catalogue,\n"
             "                                            const QString& key, const QVariantList& args) {\n")
    conv = {"text": "args[{i}].toString()", "integer": "args[{i}].toInt()", "value": "args[{i}]"}
    for key in keys:
        n = len(key["placeholders"])
        call_args = ", ".join(conv[t].format(i=i) for i, (_, t) in enumerate(key["placeholders"]))
        c.append(f"  if (key == QLatin1String(\"{key['name']}\"))\n"
                 f"    return args.size() == {n} ? std::optional<QString>(catalogue.{key['name']}({call_args}))"
                 f" : std::nullopt;\n")
    c.append("  return std::nullopt;\n}\n\n")
    missing = ", ".join(cpp_string(lid) for stem, _, lid in LANGUAGES if not catalogues[stem][2])
    c.append(f"QStringList appLocalizationsMissingLanguages() {{\n  return {{{missing}}};\n}}\n\n")
    c.append("}  // namespace tessard::app\n")
    return "".join(c)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        warnings = generate(argv[1], argv[2])
    except CatalogueError as e:
        print(f"error: message catalogue: {e}", file=sys.stderr)
        return 1
    for w in warnings:
        print(f"warning: message catalogue: {w}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
