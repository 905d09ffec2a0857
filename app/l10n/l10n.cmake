# Placeholder until the catalogue generator lands: an empty app_l10n.
add_library(app_l10n INTERFACE)
