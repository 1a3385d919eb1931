/*
 * Holds the tray's fixed texts in four languages and picks one by language and slot. Each language
 * is one array indexed by TextSlot, so a row's position is its slot. trayText checks the slot's
 * range, and textSet falls back to English for any language value not listed. languageName names
 * one language in the words of another, and isLanguage tells whether a raw integer is one of the
 * four language values.
 */
#include "tray_texts.h"

#include <array>
#include <cstddef>

namespace kelvane_monitor {

namespace {

using TextSet = std::array<const char*, static_cast<std::size_t>(TextSlot::Count)>;

// One row per slot, in the order of TextSlot.
const TextSet kEnglish = {
    "turned on",
    "turned off",
    "Start",
    "Stop",
    "Restart",
    "About",
    "Language",
    "Quit",
    "TradChinese",
    "English",
    "Japanese",
    "SimpChinese",
    "System hint",
    "Screenshots",
    "Output ==FileName== to desktop success",
    "already restarted",
    "Turn off debug mode",
    "Turn on debug mode",
    "Version:",
    "Switch to",
    "=InstallerVersion==KelvaneName= program version: =ServerVersion= \n"
    "Monitor version: =MonitorVersion= \n"
    "Copyright (C) =ThisYear= =Publisher=",
    "=InstallerVersion=Copyright (C) =ThisYear= =Publisher=",
    "Settings...",
    " (not available on Wayland)",
};

// Every set keeps the rows of kEnglish in the same order. Fewer than Count rows would leave the
// last slots null; more would fail to compile.
const TextSet kTradChinese = {
    "已啟動",
    "已關閉",
    "啟動",
    "停止",
    "重新啟動",
    "關於",
    "語言",
    "離開",
    "繁體中文",
    "英文",
    "日文",
    "簡體中文",
    "系統提示",
    "螢幕截圖",
    "已成功輸出 ==FileName== 至桌面",
    "已重新啟動",
    "關閉除錯模式",
    "開啟除錯模式",
    "版本：",
    "切換至",
    "=InstallerVersion==KelvaneName= 程式版本：=ServerVersion= \n"
    "監控程式版本：=MonitorVersion= \n"
    "版權所有 (C) =ThisYear= =Publisher=",
    "=InstallerVersion=版權所有 (C) =ThisYear= =Publisher=",
    "設定...",
    "（Wayland 下無法使用）",
};

const TextSet kJapanese = {
    "起動している",
    "停止している",
    "起動する",
    "停止する",
    "再起動する",
    "バージョン情報",
    "語言",
    "中止",
    "繁体字中国語",
    "英語",
    "日本語",
    "簡体字中国語",
    "システムメッセージ",
    "スクリーンショット",
    "デスクトップに ==FileName== を出力完了",
    "再起動している",
    "デバッグモードを停止する",
    "デバッグモードを起動する",
    "バージョン：",
    "に切り替え",
    "=InstallerVersion==KelvaneName= プログラムバージョン：=ServerVersion= \n"
    "モニターバージョン：=MonitorVersion= \n"
    "Copyright (C) =ThisYear= =Publisher=",
    "=InstallerVersion=Copyright (C) =ThisYear= =Publisher=",
    "設定...",
    "（Wayland では使用できません）",
};

const TextSet kSimpChinese = {
    "已启动",
    "已关闭",
    "启动",
    "停止",
    "重新启动",
    "关于",
    "語言",
    "退出",
    "繁体中文",
    "英文",
    "日文",
    "简体中文",
    "系统提示",
    "萤幕截图",
    "已成功輸出 ==FileName== 至桌面",
    "已重新启动",
    "关闭除错模式",
    "开启除错模式",
    "版本：",
    "切换至",
    "=InstallerVersion==KelvaneName= 程序版本：=ServerVersion= \n"
    "监控程序版本：=MonitorVersion= \n"
    "版权所有 (C) =ThisYear= =Publisher=",
    "=InstallerVersion=版权所有 (C) =ThisYear= =Publisher=",
    "设置...",
    "（Wayland 下无法使用）",
};

// English is returned for kLanguageEnglish and for any other value, for example a Language cast
// from an unlisted integer.
const TextSet& textSet(Language language) {
    switch (language) {
    case kLanguageTradChinese:
        return kTradChinese;
    case kLanguageJapanese:
        return kJapanese;
    case kLanguageSimpChinese:
        return kSimpChinese;
    case kLanguageEnglish:
        break;
    }
    return kEnglish;
}

} // namespace

const char* trayText(Language language, TextSlot slot) {
    const auto index = static_cast<std::size_t>(slot);
    // TextSlot::Count, or anything past it, gives an empty string instead of reading past the
    // array.
    if (index >= static_cast<std::size_t>(TextSlot::Count))
        return "";
    return textSet(language)[index];
}

// shown picks the language of the words and language picks which name; for example,
// (kLanguageJapanese, kLanguageEnglish) gives "英語".
const char* languageName(Language shown, Language language) {
    switch (language) {
    case kLanguageTradChinese:
        return trayText(shown, TextSlot::TradChinese);
    case kLanguageJapanese:
        return trayText(shown, TextSlot::Japanese);
    case kLanguageSimpChinese:
        return trayText(shown, TextSlot::SimpChinese);
    case kLanguageEnglish:
        break;
    }
    return trayText(shown, TextSlot::English);
}

// This lets a stored or received number be checked before it is cast to Language.
bool isLanguage(std::int32_t value) {
    return value == kLanguageTradChinese || value == kLanguageEnglish ||
           value == kLanguageJapanese || value == kLanguageSimpChinese;
}

} // namespace kelvane_monitor
