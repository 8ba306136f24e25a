/*
 * Static forwarders into a Widget, which has to name this struct a friend for its private members.
 * Plain values and lists come back as copies, fixed at the moment of the call, while ui() and
 * downloadTimer() hand out the widget's own pointers.
 */
#pragma once

#include "ui_widget.h"
#include "widget.h"

// Lets tests read the main window's private state and call its private steps.
struct WidgetProbe
{
    static Ui::Widget *ui(Widget &w) { return w.ui; }
    static std::uint32_t currentChannel(const Widget &w) { return w.currentChannel; }
    static QVector<std::uint32_t> channels(const Widget &w) { return w.channels; }
    static bool exclusive(const Widget &w) { return w.exclusive; }
    static QString appDir(const Widget &w) { return w.appDir; }
    static QTimer *downloadTimer(const Widget &w) { return w.downloadTimer; }
    static QVector<QPair<QString, QString>> downloadQueue(const Widget &w)
    {
        return w.downloadQueue;
    }
    static void playSound(Widget &w, const QString &path) { w.playSound(path); }
    static void stopAll(Widget &w) { w.stopAll(); }
    static void downloadTick(Widget &w) { w.onDownloadTick(); }
};
