#pragma once
// Readable failures: GoogleTest prints a QString as its text in quotes (found by argument lookup,
// so it lives beside QString in the global namespace).

#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
