#include "support/QtTestSupport.h"

// The test program's one QApplication.
static ::testing::Environment* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new qttest::QtEnvironment);
