// The desktop board's main window: the sorted window of a chain as a table over the Qt window
// model, with ticks coloured for a moment, statuses per row, and the controls that change the
// running subscription (chain, window size, sort by a header click, pause).
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QIdentityProxyModel>
#include <QMainWindow>
#include <QStringList>
#include <memory>

#include "norvane/gui/window_model.h"

class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableView;

namespace Norvane::Desk {

struct DeskOptions {
    QString chain = QStringLiteral("CHAIN.MAJORS");
    QStringList chains;  // what the picker offers; the chain above is always among them
    QStringList fields{QStringLiteral("NAME"),    QStringLiteral("LAST"),
                       QStringLiteral("NETCHNG"), QStringLiteral("PCTCHNG"),
                       QStringLiteral("VOLUME"),  QStringLiteral("BID"),
                       QStringLiteral("ASK"),     QStringLiteral("TRDTIME")};
    QString sort = QStringLiteral("PCTCHNG");
    bool ascending = false;
    int window = 20;
};

// Colours on top of the model: a cell whose price or integer just moved is green or red for a
// moment; a row whose instrument is not OK is greyed, its status in the tooltip.
class TickColours : public QIdentityProxyModel {
  public:
    explicit TickColours(QObject* parent = nullptr);
    QVariant data(const QModelIndex& index, int role) const override;

  private:
    void changed(const QModelIndex& topLeft, const QModelIndex& bottomRight);
    // When each (instrument, column) last changed, on the timer below.
    QHash<QString, qint64> m_changedAt;
    QElapsedTimer m_clock;
};

class DeskWindow : public QMainWindow {
  public:
    explicit DeskWindow(DeskOptions options);
    // Subscribes to the options' chain; false when the library refused.
    bool open();

  private:
    void reopen();
    void resizeWindow(int size);
    void resort(int column, Qt::SortOrder order);
    void togglePause(bool paused);
    void tickSecond();

    DeskOptions m_options;
    Gui::WindowModel* m_model;
    TickColours* m_colours;
    QTableView* m_view;
    QComboBox* m_chain;
    QSpinBox* m_size;
    QPushButton* m_pause;
    QLabel* m_rate;
    QLabel* m_lastError;
    int m_eventsThisSecond = 0;
};

}  // namespace Norvane::Desk
