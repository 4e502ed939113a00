// The program started in an environment that names a locale this machine
// does not have (ctest sets LC_ALL=xx_XX.UTF-8): texts that are not ASCII
// still reach the file system.
#include "device_window.h"

#include <clocale>
#include <filesystem>
#include <string>

namespace {

using gui::DeviceWindowTest;
using gui::DoneStyle;
using gui::ExpectMessageBox;

// True when the locale that the environment names for the character type
// cannot be loaded here.
bool EnvironmentLocaleMissing()
{
    const locale_t locale = newlocale(LC_CTYPE_MASK, "", locale_t(nullptr));
    if (locale == locale_t(nullptr))
        return true;
    freelocale(locale);
    return false;
}

class MissingLocaleTest : public DeviceWindowTest {};

TEST_F(MissingLocaleTest, LogsGoIntoADataDirectoryThatIsNotAscii)
{
    ASSERT_TRUE(EnvironmentLocaleMissing())
        << "run where the environment names a locale that is not installed "
           "(ctest sets LC_ALL=xx_XX.UTF-8)";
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
