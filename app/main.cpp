// The program's entry point: the library's application declaration, which
// checks the library's build options and creates the application object.
#include "MIRQ5_Measure_DownloadApp.h"

wxIMPLEMENT_APP(MIRQ5_Measure_DownloadApp);
