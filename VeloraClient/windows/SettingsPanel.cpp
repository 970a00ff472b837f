/*
 * Builds and runs the settings window, one vertical column holding account, service, log upload,
 * routing rule and domain whitelist controls. `make` constructs the panel and then calls `build`,
 * which wires the widgets. After that the owner pushes state in through `update`, while rules,
 * announcements and the device code are pulled through the hooks in `environment_`. Buttons lead
 * either to the owner's callbacks or to methods here, and the slow work runs as tasks on the
 * application's executor. An upload keeps its state in `uploadingLogs_`, `logUploadRetryTime_` and
 * `rejectedLogDestination_`, which decide what the next attempt may do.
 */
#include "VeloraClient/windows/SettingsPanel.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "VeloraClient/account/InstallationIdentityStore.h"
#include "VeloraClient/configuration-documents/CustomProxyDomains.h"
#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"
#include "VeloraClient/connection/PrivilegedService.h"
#include "VeloraClient/notices/WebsiteAnnouncementController.h"
#include "VeloraClient/notices/WebsiteAnnouncementStore.h"
#include "VeloraClient/texts-and-diagnostics/ClientVersion.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/windows/ConfirmDiagnosticLogUpload.h"
#include "VeloraClient/windows/UploadTiming.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/MainThread.h"
#include "platform/unicode/CharacterSets.h"
#include "platform/unicode/Unicode.h"
#include "runtime/TaskHandle.h"

namespace velora {

namespace {

// The width is fixed, while the height is a minimum: `neededHeight` may ask for more than 780 but
// not for less.
constexpr ui::Size settingsContentSize{620, 780};
// Taken off both sides, this leaves the column 620 - 2 * 28 = 564 wide.
constexpr double margin = 28;
constexpr double editorHeight = 140;
const ui::Color secondary{ui::ColorRole::secondaryLabel};
const ui::Color red{ui::ColorRole::systemRed};

// Returns the label it was given so that a call can be chained with `setText` or `setSelectable`.
std::shared_ptr<ui::Label> smallLabel(std::shared_ptr<ui::Label> label) {
    label->setFont(ui::Font::system(12));
    label->setTextColor(secondary);
    return label;
}

// Puts a newline between lines and none at the end, so {"a", "b"} gives "a\nb". The test looks at
// the text built so far, so empty lines at the start add no newline.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

// The user's regional setting for dates: LC_ALL, then LC_TIME, then LANG, without its encoding.
std::string regionalLocale() {
    // The first variable that is set and not empty wins. An empty one counts as unset and the
    // search goes on.
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || value[0] == '\0') continue;
        std::string locale = value;
        // "de_DE.UTF-8" and "de_DE@euro" both become "de_DE". With neither character present,
        // `find_first_of` gives npos and the whole value is kept. The cut must come before the
        // next test, so that "C.UTF-8" is recognised as "C".
        locale = locale.substr(0, locale.find_first_of(".@"));
        // "C" and "POSIX" name no region, so they get ICU's identifier for the same plain
        // conventions, as does an environment with none of the variables set.
        if (locale == "C" || locale == "POSIX") return "en_US_POSIX";
        return locale;
    }
    return "en_US_POSIX";
}

}  // namespace

// Formats a time with ICU's medium date and medium time styles. Locale and zone are parameters, so
// the result need not depend on the machine's settings.
std::string mediumDateTime(WallTime time, const std::string& locale, const std::string& zone) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kMedium, icu::Locale::createCanonical(locale.c_str())));
    // ICU returns null when it cannot create the format; the caller then gets an empty text.
    if (!format) return {};
    // The format takes ownership of the new zone, so it must not be deleted here. Without a zone
    // name the format keeps ICU's default time zone.
    if (!zone.empty()) format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    // ICU's `UDate` is a count of milliseconds since the epoch held in a double, so finer parts of
    // the time are cut off.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(millis), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Reads the locale variables again on each call; this is the form the default `formatDate` hook
// uses.
std::string mediumDateTime(WallTime time) {
    return mediumDateTime(time, regionalLocale(), "");
}

// Construction takes two steps because `build` calls `weak_from_this`, which yields a usable
// pointer only once a `shared_ptr` owns the panel. Moving that work into the constructor would
// leave the button handlers with empty pointers.
std::shared_ptr<SettingsPanel> SettingsPanel::make(std::function<void()> installAction,
                                                   std::function<void()> checkAction,
                                                   std::function<void()> uninstallAction, Environment environment) {
    auto panel = std::shared_ptr<SettingsPanel>(new SettingsPanel(std::move(installAction), std::move(checkAction),
                                                                  std::move(uninstallAction), std::move(environment)));
    panel->build();
    return panel;
}

// Creates the widgets without wiring them, then fills the hooks the caller left unset with ones
// backed by the shared stores. Later code calls these hooks without testing them, so a new hook
// needs a default here too. The exception is `sendLog`, which stays unset and is tested in
// `upload`.
SettingsPanel::SettingsPanel(std::function<void()> install, std::function<void()> check,
                             std::function<void()> uninstall, Environment environment)
    : environment_(std::move(environment)),
      installAction_(std::move(install)),
      checkAction_(std::move(check)),
      uninstallAction_(std::move(uninstall)),
      window_(ui::Window::make(settingsContentSize, {.titled = true, .closable = true})),
      title_(ui::Label::make(L10n::text("泰摩拉云服务设置"))),
      account_(ui::Label::wrapping()),
      balance_(ui::Label::make()),
      deviceIdentifier_(ui::Label::make()),
      status_(ui::Label::wrapping()),
      connectionDetail_(ui::Label::wrapping()),
      modeHelp_(ui::Label::wrapping()),
      message_(ui::Label::wrapping()),
      install_(ui::Button::push(L10n::text("安装 / 修复服务"))),
      check_(ui::Button::push(L10n::text("检查服务"))),
      uninstall_(ui::Button::push(L10n::text("卸载服务"))),
      viewAnnouncement_(ui::Button::push(L10n::text("查看最新公告"))),
      uploadLogs_(ui::Button::push(L10n::text("上传日志"))),
      uploadMessage_(ui::Label::wrapping()),
      domainTitle_(ui::Label::make(L10n::text("域名白名单"))),
      domainHelp_(ui::Label::wrapping()),
      domainEditor_(ui::TextView::make()),
      rulesStatus_(ui::Label::wrapping()),
      rulesUpdatedAt_(ui::Label::wrapping()),
      updateRules_(ui::Button::push(L10n::text("更新分流规则"))),
      domainMessage_(ui::Label::wrapping()),
      saveDomains_(ui::Button::push(L10n::text("保存域名"))),
      logUploader_(std::nullopt) {
    if (!environment_.launchAtLoginStore) environment_.launchAtLoginStore = LaunchAtLoginStore::shared();
    if (!environment_.deviceCode)
        environment_.deviceCode = [] { return InstallationIdentityStore::shared().deviceCode(); };
    if (!environment_.defaults) environment_.defaults = &UserDefaults::standard();
    // The default takes a snapshot of the store at the moment of the call. The panel does not
    // subscribe to changes, so new rule state appears at the next `update`.
    if (!environment_.rules) {
        environment_.rules = [] {
            const auto& store = RoutingRuleStore::shared(ui::Application::shared().executor());
            return RulesState{store->current().get(), store->source().get(), store->refreshFailed().get(),
                              store->lastSuccessfulUpdate().get(), store->isUpdating().get()};
        };
    }
    if (!environment_.refreshRules) {
        environment_.refreshRules = []() -> Task<void> {
            MainExecutor& executor = ui::Application::shared().executor();
            co_await RoutingRuleStore::shared(executor)->refreshIfNeeded(true, executor.now());
        };
    }
    // Gives no value when there is no current announcement, which makes `update` disable the
    // announcement button.
    if (!environment_.announcementSource) {
        environment_.announcementSource = []() -> std::optional<std::string> {
            const auto& current = WebsiteAnnouncementStore::shared().current().get();
            if (!current) return std::nullopt;
            return current->source();
        };
    }
    if (!environment_.sourceAddress) {
        environment_.sourceAddress = [] { return DomainConfigurationStore::shared()->sourceURL().get(); };
    }
    if (!environment_.showLatestAnnouncement)
        environment_.showLatestAnnouncement = [] { WebsiteAnnouncementController::shared().showLatest(); };
    if (!environment_.formatDate) environment_.formatDate = [](WallTime time) { return mediumDateTime(time); };
}

// Sets the fixed texts, connects the buttons and stacks the views. It relies on the constructor
// having filled in `defaults` and `launchAtLoginStore`.
void SettingsPanel::build() {
    window_->setTitle(L10n::text("泰摩拉云服务设置") + " · " + ClientVersion::display());
    title_->setFont(ui::Font{ui::FontKind::boldSystem, 18});
    balance_->setFont(ui::Font::system(13, ui::FontWeight::medium));
    smallLabel(deviceIdentifier_)->setSelectable(true);
    // A placeholder until `show` asks for the real code.
    deviceIdentifier_->setText(L10n::text("设备码：", arg("—")));
    auto accountRow = ui::StackView::make(ui::Orientation::horizontal, {balance_, deviceIdentifier_});
    accountRow->setSpacing(16);
    accountRow->setAlignment(ui::StackAlignment::firstBaseline);

    smallLabel(modeHelp_)->setText(
        L10n::text("首次安装后，日常连接无需重复输入管理员密码。\n"
                   "自动模式：域名白名单优先走代理，其次直连例外，再按代理规则分流，其余直连。\n"
                   "全局模式：系统代理，全部走节点。\n"
                   "TUN 模式：接管系统流量，全部走节点。"));

    // The panel owns the widgets and the widgets keep their handlers, so a strong pointer in a
    // handler would form a cycle and the panel would never be freed.
    auto weak = weak_from_this();
    // Turns a member function into a click handler. If the panel is already gone, `lock` gives
    // null and the click does nothing.
    auto action = [weak](void (SettingsPanel::*method)(), const char* name) {
        return [weak, method, name] {
            ui::assertMainThread(name);
            if (auto panel = weak.lock()) (panel.get()->*method)();
        };
    };
    // Wraps a callback from the owner. The callback is copied into the handler, so a later change
    // to the member would not reach the button; an unset callback makes the click do nothing.
    auto owner = [](const std::function<void()>& ownerAction, const char* name) {
        return [ownerAction, name] {
            ui::assertMainThread(name);
            if (ownerAction) ownerAction();
        };
    };
    install_->setOnAction(owner(installAction_, "SettingsPanel install"));
    check_->setOnAction(owner(checkAction_, "SettingsPanel check"));
    uninstall_->setOnAction(owner(uninstallAction_, "SettingsPanel uninstall"));
    auto serviceRow = ui::StackView::make(ui::Orientation::horizontal, {install_, check_, uninstall_});
    serviceRow->setSpacing(10);

    smallLabel(message_);
    domainTitle_->setFont(ui::Font{ui::FontKind::boldSystem, 15});
    smallLabel(domainHelp_)
        ->setText(L10n::text(
            "每行一个域名，例如 example.com；包含其子域名。仅在连接开启时走节点，保存后已连接的线路会自动重连。"
            "国际化域名请填写 Punycode。"));

    domainEditor_->setFrame({{0, 0}, {548, editorHeight}});
    domainEditor_->setFont(ui::Font::monospaced(13));
    domainEditor_->setTextContainerInset({8, 8});
    domainEditor_->setTracksWidth(true);
    // The saved list is read here and not again in `show`, so text the user has not yet saved
    // survives closing and reopening the window.
    domainEditor_->setText(joined(CustomProxyDomains::saved(*environment_.defaults)));
    domainEditor_->setAccessibilityLabel(L10n::text("域名白名单"));
    scroll_ = ui::ScrollView::make(domainEditor_);
    scroll_->setBordered(true);
    scroll_->setHasVerticalScroller(true);
    // A fixed height makes a long list scroll inside the editor instead of stretching the column.
    scroll_->setStackSizing({.height = editorHeight});

    saveDomains_->setOnAction(action(&SettingsPanel::saveDomainList, "SettingsPanel saveDomainList"));
    domainMessage_->setFont(ui::Font::system(12));
    uploadLogs_->setOnAction(action(&SettingsPanel::uploadDiagnosticLogs, "SettingsPanel uploadDiagnosticLogs"));
    uploadMessage_->setSelectable(true);
    // Stays hidden until `showUploadMessage` gives it a text.
    uploadMessage_->setHidden(true);
    viewAnnouncement_->setOnAction(action(&SettingsPanel::showAnnouncement, "SettingsPanel showAnnouncement"));
    auto logRow = ui::StackView::make(ui::Orientation::horizontal, {uploadLogs_, viewAnnouncement_});
    logRow->setSpacing(10);
    updateRules_->setOnAction(action(&SettingsPanel::refreshRules, "SettingsPanel refreshRules"));
    smallLabel(rulesUpdatedAt_);
    auto rulesRow = ui::StackView::make(ui::Orientation::horizontal, {rulesUpdatedAt_, updateRules_});
    rulesRow->setSpacing(12);

    launchAtLogin_ = LaunchAtLoginControl::make(false, environment_.launchAtLoginStore);
    // The order of this list is the order on screen, from top to bottom.
    column_ = ui::StackView::make(ui::Orientation::vertical,
                                  {title_, account_, accountRow, launchAtLogin_->view(), status_, connectionDetail_,
                                   modeHelp_, serviceRow, logRow, uploadMessage_, message_, rulesStatus_, rulesRow,
                                   domainTitle_, domainHelp_, scroll_, saveDomains_, domainMessage_});
    column_->setAlignment(ui::StackAlignment::leading);
    column_->setSpacing(12);
    window_->contentView().addSubview(column_);

    using ui::Anchor;
    using ui::Relation;
    auto content = window_->contentView().shared_from_this();
    // The same geometry that `layout` sets through frames: 28 at each side and centred vertically.
    // A change to one needs the same change in the other.
    constraints_ = {
        {column_, Anchor::leading, Relation::equal, content, Anchor::leading, margin, "column leading"},
        {column_, Anchor::trailing, Relation::equal, content, Anchor::trailing, -margin, "column trailing"},
        {column_, Anchor::centerY, Relation::equal, content, Anchor::centerY, 0, "column centre y"},
    };
    // These views take the full column width, which the wrapping labels need to break their lines
    // at the right place. The title, the button rows and the save button are left out and keep
    // their own width.
    const std::vector<std::pair<std::shared_ptr<ui::View>, const char*>> columnWide{
        {modeHelp_, "mode help width"},
        {rulesStatus_, "rules status width"},
        {domainHelp_, "domain help width"},
        {scroll_, "editor width"},
        {domainMessage_, "domain message width"},
        {account_, "account width"},
        {accountRow, "account row width"},
        {launchAtLogin_->view(), "launch at login width"},
        {status_, "status width"},
        {connectionDetail_, "connection detail width"},
        {uploadMessage_, "upload message width"},
        {message_, "message width"},
    };
    for (const auto& [view, name] : columnWide) {
        // Reads the existing sizing and changes one field, because a fresh value would lose the
        // fixed height given to the editor's scroll view above.
        ui::StackSizing sizing = view->stackSizing();
        sizing.fills = true;
        view->setStackSizing(sizing);
        constraints_.push_back({view, Anchor::width, Relation::equal, column_, Anchor::width, 0, name});
    }
    window_->setLayout([weak](ui::Size size) {
        if (auto panel = weak.lock()) panel->layout(size);
    });
}

// Measures the column at its real width of 564, adds both margins and rounds up. A column 700 high
// needs 756 and so gets the minimum of 780; one 760.3 high needs 816.3 and gets 817.
double SettingsPanel::neededHeight() const {
    // The column keeps the margin of its sides above and below it too, whatever its texts' length.
    return std::max(settingsContentSize.height,
                    std::ceil(column_->fittingSize(settingsContentSize.width - 2 * margin).height + 2 * margin));
}

// Centres the column in the given content size: with a content height of 780 and a column of 700,
// its y is 40.
void SettingsPanel::layout(ui::Size content) {
    double width = content.width - 2 * margin;
    double height = column_->fittingSize(width).height;
    column_->setFrame({{margin, (content.height - height) / 2}, {width, height}});
    column_->layoutSubtreeIfNeeded();
    // A column taller than the window was made for is never cut: the window grows to hold it with
    // its margins (and the screen's work area then limits it, its content scrolling, with the part
    // the user looks at kept in place), and shrinks back when it fits.
    if (neededHeight() != content.height && !resizePending_) {
        // Several layout passes can happen before the posted task runs; the flag lets just one
        // resize wait at a time.
        resizePending_ = true;
        // Posted rather than done at once, because resizing the window from within its own layout
        // would start another layout inside this one.
        ui::Application::shared().executor().post([weak = weak_from_this()] {
            auto panel = weak.lock();
            if (!panel) return;
            // Cleared before the resize, so that a layout caused by it can post a further
            // correction.
            panel->resizePending_ = false;
            // Measured again because texts may have changed since the task was posted. If the
            // window already fits by now, nothing is resized.
            double needed = panel->neededHeight();
            if (needed != panel->window_->contentSize().height)
                panel->window_->setContentSize({settingsContentSize.width, needed});
        });
    }
}

// Brings the window up and refreshes what may have changed outside the panel. Account, service and
// rule texts are not touched here; they come from `update`.
void SettingsPanel::show() {
    ui::assertMainThread("SettingsPanel::show");
    environment_.launchAtLoginStore->refresh();
    // A window that is already visible stays where the user put it.
    if (!window_->isVisible()) window_->center();
    window_->makeKeyAndOrderFront();
    ui::Application::shared().activateIgnoringOtherApps();
    // Reading the device code may throw. The window is already up by then, so a failure costs just
    // this label: it shows a dash, with the reason as its tooltip. A later success removes that
    // tooltip.
    try {
        deviceIdentifier_->setText(L10n::text("设备码：", arg(environment_.deviceCode())));
        deviceIdentifier_->setToolTip(std::nullopt);
    } catch (...) {
        deviceIdentifier_->setText(L10n::text("设备码：", arg("—")));
        deviceIdentifier_->setToolTip(L10n::errorMessage(std::current_exception()));
    }
}

// Copies the current values out of the live objects into a plain `ServiceState`, so the overload
// below does all the work without needing a helper or a controller.
void SettingsPanel::update(const std::optional<VeloraAccount>& account, const PrivilegedService& helper,
                           const VPNController& vpn) {
    update(account, ServiceState{helper.installed(), helper.working.get(), vpn.state.get(), vpn.message.get(),
                                 vpn.isBusy(), vpn.hasSession()});
}

// Recomputes the texts and button states from its arguments and from the hooks, remembering
// nothing between calls. It must therefore be called again after a change in account, service,
// rules or announcement.
void SettingsPanel::update(const std::optional<VeloraAccount>& account, const ServiceState& service) {
    const RulesState rules = environment_.rules();
    std::string updated =
        rules.lastSuccessfulUpdate ? environment_.formatDate(*rules.lastSuccessfulUpdate) : L10n::text("尚未成功更新");
    rulesUpdatedAt_->setText(L10n::text("最后更新成功时间：", arg(updated)));
    updateRules_->setTitle(rules.isUpdating ? L10n::text("正在更新规则…") : L10n::text("更新分流规则"));
    updateRules_->setEnabled(!rules.isUpdating);

    auto announcement = environment_.announcementSource();
    // Enabled just when the announcement came from the address now in use, so one left from an
    // earlier source cannot be opened here.
    viewAnnouncement_->setEnabled(announcement && *announcement == environment_.sourceAddress());

    if (rules.current) {
        const RoutingRules& current = *rules.current;
        std::string summary =
            L10n::text("分流规则：", arg(current.revision()), " · 代理 ", arg(current.proxy_domain_suffix().size()),
                       " / 直连 ", arg(current.direct_domain_suffix().size()), " / IP ",
                       arg(current.direct_ip_cidr().size()), "。更新在下次连接生效。");
        // Both additions can apply together: built-in rules after a failed refresh get the two
        // sentences one after the other.
        if (rules.source == RoutingRuleStore::Source::bundled) summary += L10n::text(" 正在使用内置默认规则。");
        if (rules.refreshFailed) summary += L10n::text(" 更新失败，继续使用本地规则。");
        rulesStatus_->setText(summary);
    } else {
        rulesStatus_->setText(L10n::text("分流规则尚未获取，自动模式仅代理域名白名单中的域名，其余直连。"));
    }
    smallLabel(rulesStatus_);

    if (!account) {
        account_->setText(L10n::text("账户：未登录"));
    } else {
        std::string name = account->name ? *account->name : L10n::text("已登录");
        // With a plan the line reads name, VIP level and account type. A missing level shows as a
        // dash, and a missing name as the text for "signed in".
        std::string first = account->hasNoPlan()
                                ? L10n::text("账户：", arg(name), " · 无套餐")
                                : L10n::text("账户：", arg(name), " · VIP：",
                                             arg(account->level ? std::to_string(*account->level) : "—"));
        account_->setText(first + " · " + displayName(account->accountType()));
    }
    // No account, no amount and an amount of nothing but white space all end as an empty text,
    // which the next line shows as a dash.
    std::string money = account && account->money ? unicode::trimmed(*account->money, unicode::isWhiteSpace) : "";
    balance_->setText(L10n::text("账户余额：", arg(money.empty() ? "—" : money)));
    balance_->setHidden(!account);

    status_->setText(service.installed ? L10n::text("服务已安装 · ", arg(VPNController::displayName(service.state)))
                                       : L10n::text("服务未安装"));
    connectionDetail_->setText(service.message);
    smallLabel(connectionDetail_);

    // Saving can make a connected line reconnect, so it waits until neither the connection nor the
    // system service is in the middle of something.
    saveDomains_->setEnabled(!service.busy && !service.working);
    // Installing and uninstalling are both barred while a session exists, but checking is not.
    // With the service installed, idle and a session open, the check button is the one of the
    // three left enabled.
    install_->setEnabled(!service.working && !service.hasSession);
    check_->setEnabled(service.installed && !service.working);
    uninstall_->setEnabled(service.installed && !service.working && !service.hasSession);
    // Must come after the status was set above, as it replaces that text while work on the service
    // is running.
    if (service.working) status_->setText(L10n::text("正在处理系统服务…"));
}

void SettingsPanel::setMessage(const std::string& text) {
    message_->setText(text);
}

// Saves all or nothing: if `parse` rejects the text, the stored list and the editor stay as they
// were and the error appears in red, so the user can correct the entry in place.
void SettingsPanel::saveDomainList() {
    std::vector<std::string> domains;
    try {
        domains = CustomProxyDomains::parse(domainEditor_->text());
    } catch (const std::exception& error) {
        domainMessage_->setTextColor(red);
        domainMessage_->setText(L10n::errorMessage(error));
        return;
    }
    plist::PlistArray stored(domains.begin(), domains.end());
    environment_.defaults->set(CustomProxyDomains::key, stored);
    // The editor is rewritten from the parsed list, so what it shows is what was stored.
    domainEditor_->setText(joined(domains));
    domainMessage_->setTextColor(secondary);
    domainMessage_->setText(L10n::text("域名已保存，仅在连接开启时生效。"));
    // Called last, so a listener that reads the defaults finds the new list. It does not run when
    // parsing failed.
    if (onDomainsSaved) onDomainsSaved();
}

void SettingsPanel::refreshRules() {
    // Asks for the state at the moment of the click, as the button may still look as it did at the
    // last `update`.
    if (environment_.rules().isUpdating) return;
    // The task holds a copy of the hook and not the panel, so a refresh does not depend on the
    // panel staying alive. Its result shows at the next `update`.
    spawn(ui::Application::shared().executor(),
          [refresh = environment_.refreshRules]() -> Task<void> { co_await refresh(); });
}

void SettingsPanel::showAnnouncement() {
    environment_.showLatestAnnouncement();
}

// Asks the user first and sends from the callback. The callback holds a weak pointer, so a
// confirmation that comes after the panel is gone does nothing.
void SettingsPanel::uploadDiagnosticLogs() {
    if (uploadingLogs_) return;
    confirmDiagnosticLogUpload(*window_, [weak = weak_from_this()] {
        if (auto panel = weak.lock()) panel->sendDiagnosticLogs();
    });
}

void SettingsPanel::sendDiagnosticLogs() {
    // Tested again because `uploadingLogs_` is set after the confirmation, and an upload may have
    // started while the question was open.
    if (uploadingLogs_) return;
    // While a wait set by an earlier refusal is still running, nothing is sent. The message is
    // made from the uploader's own rate limit error, so it reads the same as a fresh refusal, with
    // the seconds that remain.
    if (auto wait = remainingWholeSeconds(logUploadRetryTime_)) {
        showUploadMessage(
            L10n::errorMessage(std::make_exception_ptr(DiagnosticLogUpload::UploadError::rateLimitedFor(*wait))), true);
        return;
    }
    // Asked anew for each attempt, so a changed destination is picked up. An unset callback counts
    // as having no destination.
    auto destination = logUploadDestination ? logUploadDestination() : std::nullopt;
    if (!destination) {
        showUploadMessage(L10n::text("没有可用的 HTTPS 日志上传入口。"), true);
        return;
    }
    // After the service rejected this token, the same destination goes without it.
    bool anonymous = rejectedLogDestination_ == destination;
    // A different destination clears the memory of the rejection. If A was rejected, then B is
    // used and A comes back, A is tried with its token again.
    if (!anonymous) rejectedLogDestination_.reset();
    DiagnosticLogUpload::Destination used = anonymous ? destination->anonymous() : *destination;
    // Set before the task is spawned, so that a second click finds the upload already marked as
    // running.
    uploadingLogs_ = true;
    uploadLogs_->setEnabled(false);
    showUploadMessage(L10n::text("正在上传日志…"), false);
    spawn(ui::Application::shared().executor(),
          [self = shared_from_this(), used, returned = *destination]() -> Task<void> {
              co_await self->upload(used, returned);
          });
}

// Sends the log and reports the outcome. The handlers do not return or rethrow, so success and
// failure both reach the lines at the end that release the button.
Task<void> SettingsPanel::upload(DiagnosticLogUpload::Destination used, DiagnosticLogUpload::Destination returned) {
    try {
        // Two awaits in one conditional expression are miscompiled by g++ 12.
        std::string reportID;
        if (environment_.sendLog) {
            reportID = co_await environment_.sendLog(used, ClientVersion::version());
        } else {
            reportID = co_await logUploader_.send(used, ClientVersion::version());
        }
        showUploadMessage(L10n::text("日志已上传，报告编号：", arg(reportID)), false);
    } catch (const DiagnosticLogUpload::UploadError& error) {
        // Stores the end of the wait on the `uptimeSeconds` scale: a refusal at 1000 with 60
        // seconds to wait gives 1060. A refusal that names no time sets no wait.
        if (error.value() == DiagnosticLogUpload::UploadError::rateLimited && error.retryAfterSeconds()) {
            logUploadRetryTime_ = uptimeSeconds() + static_cast<double>(*error.retryAfterSeconds());
        }
        // Counts just when a token was really sent. It stores `returned` rather than `used`,
        // because `sendDiagnosticLogs` compares it with what the callback returns next time. The
        // retry without a token is not automatic; it happens when the user uploads again.
        if (error.value() == DiagnosticLogUpload::UploadError::invalidToken && used.token()) {
            rejectedLogDestination_ = returned;
        }
        showUploadMessage(L10n::errorMessage(error), true);
    } catch (...) {
        showUploadMessage(L10n::text("日志上传失败，请检查网络后重试。"), true);
    }
    // Placed after the handlers so that a failed upload also frees the flag; otherwise no further
    // upload could start.
    uploadingLogs_ = false;
    uploadLogs_->setEnabled(true);
}

// Progress and success share the quiet colour and failures are red. The label is also revealed
// here, since it starts hidden.
void SettingsPanel::showUploadMessage(const std::string& text, bool failed) {
    uploadMessage_->setText(text);
    uploadMessage_->setTextColor(failed ? red : secondary);
    uploadMessage_->setHidden(false);
}

}  // namespace velora
