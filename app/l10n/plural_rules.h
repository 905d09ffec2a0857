#pragma once

// Plural choice of the catalogue's plural texts, with the CLDR integer rules of the eleven
// catalogue languages.

#include <QString>

namespace tessard::app::l10n_detail {

enum class PluralForm { zero, one, two, few, many, other };

using PluralForms = unsigned;  // a set of PluralForm bits

constexpr PluralForms form(PluralForm f) { return 1u << static_cast<unsigned>(f); }

// CLDR plural category of the integer n in the catalogue language localeId ("ru", "zh_TW", ...).
// Unknown languages take the English rule.
PluralForm cldrPluralCategory(const QString& localeId, long long n);

// The form a key with the given forms shows for n: zero for 0 when the key has it, one for 1 when
// the key has it, else the CLDR category when the key has it, else other.
PluralForm choosePluralForm(const QString& localeId, long long n, PluralForms available);

// A value placeholder's own text form.
QString valueText(const QVariant& value);

}  // namespace tessard::app::l10n_detail
