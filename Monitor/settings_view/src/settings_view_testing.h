// For the GUI test only: the open settings window, or null.
#pragma once

#include <gtk/gtk.h>

namespace kelvane_monitor::settings_view {

GtkWidget* openSettingsWindow();

} // namespace kelvane_monitor::settings_view
