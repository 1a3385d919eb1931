/*
 * Holds the dialog wording in four languages and serves it by text id and language index. The
 * table is indexed directly by the TextId value, so its rows must stay in enumerator order. The
 * static_assert checks only the count; dialogText checks each row's id at run time and returns an
 * empty string when it does not match. lookupText picks the language column and falls back to
 * English when that column is null.
 */
#include "text_table.h"

#include "kelvane_dialog/rules.h"

namespace kelvane::dialog {

namespace {

// Columns: traditional Chinese, English, simplified Chinese, Japanese.
const TextRow kTexts[] = {
    {TextId::SelectTitle, "憑證選擇", "Select Certificate", "证书选择", "証明書の選択"},
    {TextId::SelectManyTitle, "選擇多張憑證", "Select Certificates", "选择多张证书",
     "複数の証明書の選択"},
    {TextId::SelectManyCaption, "請選擇一張或多張憑證", "Choose one or more certificates",
     "请选择一张或多张证书", "証明書を一つ以上選択してください"},
    {TextId::DetailsTitle, "憑證內容", "Certificate Details", "证书详细信息", "証明書の詳細"},
    {TextId::TextAreaCaption, "原文訊息", "Text", "原文信息", "原文メッセージ"},
    {TextId::ListCaption, "選擇憑證", "Certificates", "选择证书", "証明書の選択"},
    {TextId::ViewFullText, "檢視全文", "View Full Text", "查看全文", "全文表示"},
    {TextId::ViewCertificate, "檢視憑證", "View Certificate", "查看证书", "証明書の表示"},
    {TextId::Owner, "憑證持有人", "Owner", "证书持有人", "所有者"},
    {TextId::NotBefore, "起始日", "Not Before", "起始日", "有効期間の開始"},
    {TextId::NotAfter, "到期日", "Not After", "到期日", "有効期限"},
    {TextId::Issuer, "發行者", "Issuer", "颁发者", "発行者"},
    {TextId::Email, "電子信箱", "Email", "电子邮箱", "電子メール"},
    {TextId::SerialNumber, "序號", "Serial Number", "序列号", "シリアル番号"},
    {TextId::DetailsProperty, "欄位", "Property", "字段", "欄"},
    {TextId::DetailsValue, "資料", "Value", "数据", "資料"},
    {TextId::CertificateTitle, "憑證訊息", "Certificate", "证书信息", "証明書メッセージ"},
    {TextId::PinPadTitle, "請輸入智慧卡密碼", "Input Smart Card Password", "请输入智能卡密码",
     "スマートカードのパスワードを入力してください"},
    {TextId::CapsLockNotice, "輸入模式為大寫", "\"Caps Lock\" key is on", "输入模式为大写",
     "大文字入力モードです"},
    {TextId::PasswordTitle, "密碼 ( password )", "Password", "密码 ( password )",
     "パスワード ( password )"},
    {TextId::PasswordPrompt, "請輸入下單憑證的密碼", "Enter the password of the order certificate",
     "请输入下单证书的密码", "注文用証明書のパスワードを入力してください"},
    {TextId::ConfirmTitle, "確認碼", "Confirmation Code", "确认码", "確認コード"},
    {TextId::ConfirmPrompt, "請輸入圖中的確認碼", "Type the code shown in the picture",
     "请输入图中的确认码", "画像に表示された確認コードを入力してください"},
    {TextId::NewCode, "換一組", "New Code", "换一组", "別のコード"},
    {TextId::Ok, "確定", "OK", "确定", "OK"},
    {TextId::Cancel, "取消", "Cancel", "取消", "キャンセル"},
    {TextId::TimeLeft, "剩餘時間", "Time left", "剩余时间", "残り時間"},
    {TextId::NewLayout, "重新排列", "New Layout", "重新排列", "配置変更"},
    {TextId::CapsLock, "大小寫", "Caps Lock", "大小写", "大文字/小文字"},
    {TextId::Backspace, "退格", "Backspace", "退格", "後退"},
    {TextId::ShowPassword, "顯示密碼", "Show password", "显示密码", "パスワードを表示"},
    {TextId::Yes, "是", "Yes", "是", "はい"},
    {TextId::No, "否", "No", "否", "いいえ"},
    {TextId::Close, "關閉", "Close", "关闭", "閉じる"},
    {TextId::Open, "開啟", "Open", "打开", "開く"},
    {TextId::Save, "儲存", "Save", "保存", "保存"},
    {TextId::SelectFolder, "選擇資料夾", "Select Folder", "选择文件夹", "フォルダーの選択"},
    {TextId::ConsentTitle, "網站存取要求", "Website Access Request", "网站访问请求",
     "Web サイトからのアクセス要求"},
    {TextId::ConsentText, "下列網站要求使用本機的憑證與簽章服務：",
     "The following website asks to use the certificates and signing service of this computer:",
     "下列网站请求使用本机的证书与签章服务：",
     "次の Web サイトがこのコンピューターの証明書と署名サービスの使用を求めています:"},
    {TextId::AllowAlways, "永遠允許", "Allow Always", "始终允许", "常に許可"},
    {TextId::AllowOnce, "允許這一次", "Allow Once", "允许这一次", "今回のみ許可"},
    {TextId::Deny, "拒絕", "Deny", "拒绝", "拒否"},
    {TextId::ConsentRefused, "此要求未附有效的網站位址，無法允許。只能拒絕。",
     "This request does not name a valid website address and cannot be allowed. It can only be "
     "denied.",
     "此请求未附有效的网站地址，无法允许。只能拒绝。",
     "この要求には有効な Web サイトのアドレスがないため、許可できません。拒否のみ可能です。"},
    {TextId::RootTitle, "安全性警告", "Security Warning", "安全警告", "セキュリティ警告"},
    {TextId::RootText,
     "即將安裝下列根憑證授權單位的憑證。安裝後，此授權單位簽發的所有憑證都會被信任。"
     "要安裝此憑證嗎？",
     "You are about to install a certificate of the root certification authority below. Every "
     "certificate it issues will then be trusted. Do you want to install this certificate?",
     "即将安装下列根证书颁发机构的证书。安装后，此机构颁发的所有证书都将被信任。要安装此证书吗？",
     "次のルート証明機関の証明書をインストールしようとしています。インストールすると、"
     "この証明機関が発行したすべての証明書が信頼されます。この証明書をインストールしますか?"},
    {TextId::Subject, "主體", "Subject", "主体", "サブジェクト"},
    {TextId::Thumbprint, "指紋 (SHA-1)", "Thumbprint (SHA-1)", "指纹 (SHA-1)", "拇印 (SHA-1)"},
    {TextId::CertConfigTitle, "憑證管理介面", "Certificate Settings", "证书管理界面",
     "証明書の設定"},
    {TextId::UserId, "身份證字號", "User ID", "身份证字号", "ユーザー ID"},
    {TextId::CertFolder, "憑證存放路徑", "Certificate folder", "证书存放路径",
     "証明書の保存フォルダー"},
    {TextId::CertPassword, "憑證密碼", "Certificate password", "证书密码", "証明書のパスワード"},
    {TextId::Browse, "瀏覽...", "Browse...", "浏览...", "参照..."},
    {TextId::ModeStored, "以後每次都不用輸入密碼", "Never ask for the password again",
     "以后每次都不用输入密码", "今後はパスワードを入力しない"},
    {TextId::ModeFirstUse, "每次進入系統後，第一次下單時，出現輸入密碼畫面",
     "Ask for the password at the first order after each start",
     "每次进入系统后，第一次下单时，出现输入密码画面",
     "起動するたびに、最初の注文でパスワードを入力する"},
    {TextId::ModeEveryUse, "每次下單都要輸入密碼", "Ask for the password at every order",
     "每次下单都要输入密码", "注文のたびにパスワードを入力する"},
};

// Adding an id without a row, or a row without an id, stops the build. A row out of order still
// compiles and shows up only as empty text from dialogText.
static_assert(sizeof kTexts / sizeof kTexts[0] == static_cast<std::size_t>(TextId::Count),
              "every text has a row");

} // namespace

const char* lookupText(const TextRow& row, int language) {
    const char* text = nullptr;
    switch (language) {
    case kLanguageTraditionalChinese:
        text = row.traditionalChinese;
        break;
    case kLanguageSimplifiedChinese:
        text = row.simplifiedChinese;
        break;
    case kLanguageJapanese:
        text = row.japanese;
        break;
    // English and any unknown index both read the english column directly.
    default:
        break;
    }
    if (text == nullptr)
        text = row.english;
    // Never returns null: when English is missing too, the result is an empty string.
    return text != nullptr ? text : "";
}

const char* dialogText(TextId id, int language) {
    // The enumerator value is used as the row index. Example: if two rows were swapped, both of
    // their ids would return "".
    auto index = static_cast<std::size_t>(id);
    if (index >= sizeof kTexts / sizeof kTexts[0] || kTexts[index].id != id)
        return "";
    return lookupText(kTexts[index], language);
}

const TextRow* textTable(std::size_t* count) {
    // count is optional. The pointer refers to static storage that lives as long as the program.
    if (count != nullptr)
        *count = sizeof kTexts / sizeof kTexts[0];
    return kTexts;
}

} // namespace kelvane::dialog
