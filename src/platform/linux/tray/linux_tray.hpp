#pragma once

#include <memory>
#include <optional>

#include "core/app_icon.hpp"
#include "platform/linux/tray/sni_tray.hpp"
#include "platform/linux/tray/xembed_tray.hpp"
#include "platform/tray.hpp"

namespace vorel::linux_backend {

struct TrayTargets;

// The tray on Linux: a StatusNotifierItem while a StatusNotifierWatcher lists
// it, else the XEmbed icon; each takes over when the other goes. Where neither
// kind of tray runs the icon is simply not seen. Lives on the UI thread.
class LinuxTray final : public platform::TrayService {
public:
    explicit LinuxTray(std::optional<IconImage> icon = default_window_icon());
    ~LinuxTray() override;
    LinuxTray(const LinuxTray&) = delete;
    LinuxTray& operator=(const LinuxTray&) = delete;

    Status create(std::vector<platform::TrayMenuItem> menu, platform::TrayHandlers handlers) override;

    enum class Shown { Nothing, StatusNotifierItem, XEmbedIcon };
    // Which kind of icon currently stands for the program.
    [[nodiscard]] Shown shown() const;
    [[nodiscard]] const StatusNotifierItem* status_notifier_item() const { return m_sni.get(); }
    [[nodiscard]] const XembedTray* xembed_icon() const { return m_xembed.get(); }

private:
    std::optional<IconImage> m_icon;
    std::shared_ptr<TrayTargets> m_targets;
    std::unique_ptr<XembedTray> m_xembed;
    std::unique_ptr<StatusNotifierItem> m_sni;
};

}  // namespace vorel::linux_backend
