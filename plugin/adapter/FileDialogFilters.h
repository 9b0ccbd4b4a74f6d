#pragma once

// File filters of the two dialogs per kind: the open dialog's pattern list and the save
// dialog's single filter (for preset archives chosen from the suggested name's ending,
// compared in ASCII lower case). Any thread; allocates.

#include <string>

#include "controller/IPluginHost.h"

namespace tonewell {

struct SaveDialogFilter {
    std::string description;
    std::string pattern;
    std::string defaultExtension; // empty: none
};

// Patterns separated by ';'. The plug-in patterns are the hosted plug-in format table's
// (bundle kinds the host can open, plus loose .dll and LV2 .ttl files).
std::string OpenDialogPatterns(BrowseFileType type);
SaveDialogFilter SaveDialogFilterFor(BrowseFileType type, const std::string& suggestedName);
// The chosen file name with the filter's default extension added unless it already ends
// with it (ASCII case ignored); "Lead 1.5" becomes "Lead 1.5.quillvane.preset".
std::string WithDefaultExtension(const std::string& fileName, const SaveDialogFilter& filter);

} // namespace tonewell
