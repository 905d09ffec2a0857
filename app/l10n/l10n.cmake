# The message catalogue (C++ generated at build time from the JSON files here) and the language
# choice: target app_l10n.
set(_l10n_dir ${CMAKE_CURRENT_SOURCE_DIR}/l10n)
set(_l10n_out ${CMAKE_CURRENT_BINARY_DIR}/l10n)
file(GLOB _l10n_json CONFIGURE_DEPENDS ${_l10n_dir}/*.json)
foreach(_lang de es fr it ja ko pt ru zh zh_TW)
  if(NOT EXISTS ${_l10n_dir}/${_lang}.json)
    message(WARNING "message catalogue: app/l10n/${_lang}.json does not exist yet; "
      "that language shows English (zh_TW: simplified Chinese) until it does")
  endif()
endforeach()

set(_l10n_generated
  ${_l10n_out}/app_localizations.h
  ${_l10n_out}/app_localizations_langs.h
  ${_l10n_out}/app_localizations_index.h
  ${_l10n_out}/app_localizations_generated.cpp)
add_custom_command(
  OUTPUT ${_l10n_generated}
  COMMAND ${TESSARD_PYTHON3} ${_l10n_dir}/generate_catalogue.py ${_l10n_dir} ${_l10n_out}
  DEPENDS ${_l10n_dir}/generate_catalogue.py ${_l10n_json}
  COMMENT "Generating the message catalogue"
  VERBATIM)
set_source_files_properties(${_l10n_generated} PROPERTIES GENERATED TRUE)

file(GLOB _l10n_src CONFIGURE_DEPENDS ${_l10n_dir}/*.cpp ${_l10n_dir}/*.h)
add_library(app_l10n STATIC ${_l10n_src} ${_l10n_generated})
tessard_moc(app_l10n)
target_include_directories(app_l10n PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(app_l10n PUBLIC Qt6::Widgets)
