/*
 * Picks the plural form for a count: an exact zero or one form wins, then the language's category,
 * then other, which is returned even if the set lacks it.
 */
#include "app/l10n/plural_rules.h"

#include <QVariant>

namespace tessard::app::l10n_detail {

PluralForm cldrPluralCategory(const QString& localeId, long long n) {
  const long long i = n < 0 ? -n : n;
  // "zh_TW" takes the zh rule.
  const QString lang = localeId.section(QLatin1Char('_'), 0, 0);
  if (lang == QLatin1String("ja") || lang == QLatin1String("ko") || lang == QLatin1String("zh"))
    return PluralForm::other;
  if (lang == QLatin1String("ru")) {
    // The last digit and the last two: 22 gives few, 12 gives many.
    const long long d = i % 10, h = i % 100;
    if (d == 1 && h != 11) return PluralForm::one;
    if (d >= 2 && d <= 4 && (h < 12 || h > 14)) return PluralForm::few;
    return PluralForm::many;
  }
  // 0 counts as one here.
  if (lang == QLatin1String("fr") || lang == QLatin1String("pt"))
    return i <= 1 ? PluralForm::one : PluralForm::other;
  return i == 1 ? PluralForm::one : PluralForm::other;  // de, en, es, it
}

PluralForm choosePluralForm(const QString& localeId, long long n, PluralForms available) {
  if (n == 0 && (available & form(PluralForm::zero))) return PluralForm::zero;
  if (n == 1 && (available & form(PluralForm::one))) return PluralForm::one;
  const PluralForm category = cldrPluralCategory(localeId, n);
  return (available & form(category)) ? category : PluralForm::other;
}

QString valueText(const QVariant& value) {
  // No locale takes part, so 80.5 stays "80.5".
  return value.toString();
}

}  // namespace tessard::app::l10n_detail
