/*
 * Builds what the settings window shows, apart from GTK. buildSiteRows merges the user's approvals
 * and the machine allow list into one row list with no repeated origin. shownText turns each
 * stored origin or approval time into a single escaped line. removeSite withdraws a user approval
 * unless the machine list names it, and viewTexts picks a static text table by language number.
 * All state lives in the sites store; these functions read or change it on each call and keep
 * nothing between calls.
 */
#include "settings_model.h"

#include <cstdio>
#include <optional>
#include <set>

#include "kelvane/plain_origin.h"
#include "sites_store.h"

namespace kelvane_monitor::settings_view {

std::vector<SiteRow> buildSiteRows() {
    const std::vector<std::string> machine = kelvane_sites::machineAllowList();
    // The set gives each row's administrator check a lookup instead of a scan of the list.
    const std::set<std::string> machineSet(machine.begin(), machine.end());
    std::set<std::string> seen;
    std::vector<SiteRow> rows;
    for (const kelvane_sites::ApprovedSite& site : kelvane_sites::approvedSites()) {
        // seen drops repeated origins, so an origin stored twice keeps only its first position.
        if (!seen.insert(site.origin).second)
            continue;
        SiteRow row;
        row.origin = site.origin;
        row.shown = shownText(site.origin);
        // The approval time is cut at 40 characters instead of the default 120.
        row.since = site.since.empty() ? std::string() : shownText(site.since, 40);
        row.byAdministrator = machineSet.count(site.origin) != 0;
        rows.push_back(std::move(row));
    }
    // Machine entries the user also approved were already emitted above with byAdministrator set,
    // so seen skips them; repeats within the machine list collapse the same way.
    for (const std::string& origin : machine) {
        if (!seen.insert(origin).second)
            continue;
        SiteRow row;
        row.origin = origin;
        row.shown = shownText(origin);
        row.byAdministrator = true;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string shownText(const std::string& stored, std::size_t maxLength) {
    std::optional<std::string> plain = kelvane::normalisePlainOrigin(stored);
    std::string shown;
    // Only an origin that normalisation leaves unchanged is shown verbatim; one that normalises to
    // something else, or not at all, is escaped byte by byte.
    if (plain && *plain == stored) {
        shown = stored;
    } else {
        for (unsigned char c : stored) {
            // Space (0x20) and DEL are escaped too, so "a b" shows as "a\x20b".
            if (c > 0x20 && c < 0x7f) {
                shown.push_back(static_cast<char>(c));
            } else {
                // Four visible characters plus the terminator: byte 0x0A becomes "\x0A".
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
                shown += escaped;
            }
        }
    }
    // The cut counts characters of the escaped text; a 308-character plain origin keeps its first
    // 120 characters plus "...", 123 in all.
    if (shown.size() > maxLength)
        shown = shown.substr(0, maxLength) + "...";
    return shown;
}

bool removeSite(const std::string& origin) {
    // The machine list is checked first, so an administrator's entry is refused even when the user
    // also approved it.
    if (kelvane_sites::onMachineList(origin))
        return false;
    // Any revoke result other than WriteFailed counts as success, so an origin that is already
    // gone returns true.
    return kelvane_sites::revokeSite(origin) != kelvane_sites::RevokeResult::WriteFailed;
}

const ViewTexts& viewTexts(int language) {
    static const ViewTexts kTradChinese = {
        "MZTKelvane 設定",
        "您允許使用 MZTKelvane 的網站：",
        "（尚無網站）",
        "移除",
        "由系統管理員設定",
        "核准於 ",
        "無法移除：",
        "寫入記錄檔",
        "關閉",
    };
    static const ViewTexts kEnglish = {
        "MZTKelvane settings",
        "Sites you allowed to use MZTKelvane:",
        "(no sites yet)",
        "Remove",
        "Set by your administrator",
        "since ",
        "Could not remove: ",
        "Write log files",
        "Close",
    };
    static const ViewTexts kJapanese = {
        "MZTKelvane 設定",
        "MZTKelvane の使用を許可したサイト：",
        "（サイトはありません）",
        "削除",
        "管理者が設定",
        "許可日 ",
        "削除できませんでした：",
        "ログファイルを書き込む",
        "閉じる",
    };
    static const ViewTexts kSimpChinese = {
        "MZTKelvane 设置",
        "您允许使用 MZTKelvane 的网站：",
        "（尚无网站）",
        "移除",
        "由系统管理员设置",
        "批准于 ",
        "无法移除：",
        "写入日志文件",
        "关闭",
    };
    // Language 2 and every unlisted number share the English table.
    switch (language) {
    case 1:
        return kTradChinese;
    case 4:
        return kJapanese;
    case 8:
        return kSimpChinese;
    default:
        return kEnglish;
    }
}

} // namespace kelvane_monitor::settings_view
