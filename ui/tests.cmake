# The web interface's suites: Vitest unit suites, and the browser suites that load the built
# dist/ in headless Chromium (the test script builds the interface before configuring CMake).
find_program(ZEPTU_NPM npm)
if(ZEPTU_NPM)
  add_test(NAME ui_unit COMMAND ${ZEPTU_NPM} --prefix ${PROJECT_SOURCE_DIR}/ui run --silent test:unit)
  add_test(NAME ui_browser COMMAND ${ZEPTU_NPM} --prefix ${PROJECT_SOURCE_DIR}/ui run --silent test:browser)
  set_tests_properties(ui_unit ui_browser PROPERTIES LABELS "ui" TIMEOUT 300)
else()
  message(WARNING "npm was not found: the web interface tests are not registered (run scripts/setup)")
endif()
