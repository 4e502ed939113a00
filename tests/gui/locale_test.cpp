// The program started where the environment gives it no character type
// that holds more than ASCII: one executable of this test starts where the
// environment names a locale this machine does not have (ctest sets
// LC_ALL=xx_XX.UTF-8), the other with no locale variable at all. Texts that
// are not ASCII still reach the file system.
#include "device_window.h"

#include <clocale>
#include <langinfo.h>
#include <filesystem>
#include <string>

namespace {

using gui::DeviceWindowTest;
using gui::DoneStyle;
using gui::ExpectMessageBox;

// True when the character type that the environment names cannot be loaded
// here, or is the 7-bit one of "C" (no locale variable set).
bool EnvironmentGivesOnlyAscii()
{
    const locale_t locale = newlocale(LC_CTYPE_MASK, "", locale_t(nullptr));
    if (locale == locale_t(nullptr))
        return true;
    const std::string codeset = nl_langinfo_l(CODESET, locale);
    freelocale(locale);
    return codeset == "ANSI_X3.4-1968";
}

class NoUsableLocaleTest : public DeviceWindowTest {};

TEST_F(NoUsableLocaleTest, LogsGoIntoADataDirectoryThatIsNotAscii)
{
    ASSERT_TRUE(EnvironmentGivesOnlyAscii())
        << "run where the environment names a locale that is not installed "
           "(ctest sets LC_ALL=xx_XX.UTF-8) or none at all";
    model->FillSampleData();
    const std::string directory = data_dir + "/Messdaten-\xc3\xb6";  // UTF-8 "o" umlaut
    ASSERT_TRUE(std::filesystem::create_directory(directory));
    OpenConnected(directory);
    EXPECT_EQ(wxString::FromUTF8(directory), Control<wxTextCtrl>("ID_TEXTCTRL1")->GetValue());

    wxTEST_DIALOG(gui::Click(Control<wxButton>("ID_BUTTON4")),
                  ExpectMessageBox("Logs file created", "Done!", DoneStyle));
    const std::string log = directory + "/MIRQ5_general.log";
    EXPECT_EQ(model->general_log.size(), CountOf(ReadFile(log), "\r\n")) << log;
}

}  // namespace
