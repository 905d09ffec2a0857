// Profile names: the wire name of the default profile and the localised name shown for it.
#include "app/core/profile_names.h"

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

TEST(ProfileNames, DisplayAndWireForms) {
  const QString de = QStringLiteral("Standardprofil");
  struct Case { const char* wire; const char* display; };
  const Case cases[] = {{"Default Profile", "Standardprofil"}, {"Race", "Race"}, {"", ""},
                        {"default profile", "default profile"}};
  for (const Case& c : cases) {
    EXPECT_EQ(profileDisplayName(QString::fromUtf8(c.wire), de), QString::fromUtf8(c.display));
    EXPECT_EQ(profileWireName(QString::fromUtf8(c.display), de), QString::fromUtf8(c.wire));
  }
  // A typed name equal to the localised default goes out as the reserved wire name.
  EXPECT_EQ(profileWireName(de, de), QStringLiteral("Default Profile"));
}

}  // namespace
}  // namespace tessard::app
