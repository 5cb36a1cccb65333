// The desktop board's window: controls wired to the running subscription, and the colours of
// ticks and statuses over the model.
#include "desk_window.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QToolBar>

#include "norvane/datastreaming.h"

namespace Norvane::Desk {

namespace DS = Data::DataStreaming;

namespace {

// How long a tick stays coloured, in milliseconds.
constexpr qint64 kTickShown = 700;

// Keys a cell by the instrument in column 0 and the column number, such as "ABC/3", not by row, so
// a recorded change stays with its instrument when sorting moves it to another row.
QString cellKey(const QModelIndex& index) {
    return index.sibling(index.row(), 0).data().toString() + QLatin1Char('/') +
           QString::number(index.column());
}

}  // namespace

// The connection is made before a view attaches to this model, so a change gets its time before
// the view hears of it and asks for colours.
TickColours::TickColours(QObject* parent) : QIdentityProxyModel(parent) {
    m_clock.start();
    connect(this, &QAbstractItemModel::dataChanged, this, &TickColours::changed);
}

void TickColours::changed(const QModelIndex& topLeft, const QModelIndex& bottomRight) {
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
        // Column 0 holds the instrument and takes no tick colour, so the times start at column 1
        // even when the changed range includes it.
        for (int column = std::max(1, topLeft.column()); column <= bottomRight.column(); ++column) {
            m_changedAt.insert(cellKey(index(row, column)), m_clock.elapsed());
        }
    }
}

QVariant TickColours::data(const QModelIndex& index, int role) const {
    if (role == Qt::BackgroundRole && index.column() > 0) {
        const auto at = m_changedAt.constFind(cellKey(index));
        // A change recorded at 5000 ms colours the cell through 5699 ms; at 5700 the difference
        // equals kTickShown and the test fails. A tick of 0 gets no colour even within that time.
        if (at != m_changedAt.constEnd() && m_clock.elapsed() - *at < kTickShown) {
            const int tick = QIdentityProxyModel::data(index, Gui::TickRole).toInt();
            if (tick > 0) {
                return QColor(0xc8, 0xf0, 0xc8);
            }
            if (tick < 0) {
                return QColor(0xf5, 0xc6, 0xc6);
            }
        }
        return {};
    }
    // An instrument without a status counts as OK. An invalid QVariant leaves the view its own
    // text colour and shows no tooltip, so only a status other than OK changes the row.
    if (role == Qt::ForegroundRole || role == Qt::ToolTipRole) {
        const QVariant status = QIdentityProxyModel::data(index, Gui::StatusRole);
        const bool ok = !status.isValid() || status.toString() == QLatin1String("OK");
        if (role == Qt::ToolTipRole) {
            return ok ? QVariant() : status;
        }
        return ok ? QVariant() : QVariant(QColor(Qt::gray));
    }
    if (role == Qt::TextAlignmentRole && index.column() > 0) {
        // The type of the raw value decides: doubles and 64-bit integers align right, the rest
        // keep the view's default.
        const QVariant raw = QIdentityProxyModel::data(index, Gui::RawValueRole);
        const bool number =
            raw.typeId() == QMetaType::Double || raw.typeId() == QMetaType::LongLong;
        return number ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
    }
    return QIdentityProxyModel::data(index, role);
}

DeskWindow::DeskWindow(DeskOptions options)
    : m_options(std::move(options)),
      m_model(new Gui::WindowModel(this)),
      m_colours(new TickColours(this)),
      m_view(new QTableView(this)),
      m_chain(new QComboBox(this)),
      m_size(new QSpinBox(this)),
      m_pause(new QPushButton(tr("Pause"), this)),
      m_rate(new QLabel(this)),
      m_lastError(new QLabel(this)) {
    setWindowTitle(tr("Norvane desk"));
    m_colours->setSourceModel(m_model);
    m_view->setModel(m_colours);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->verticalHeader()->setDefaultSectionSize(22);
    m_view->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    setCentralWidget(m_view);

    QToolBar* bar = addToolBar(tr("Subscription"));
    bar->setMovable(false);
    bar->addWidget(new QLabel(tr("Chain "), this));
    // The picker is not editable, so setCurrentText() can select the chain only if it is in the
    // list.
    if (!m_options.chains.contains(m_options.chain)) {
        m_options.chains.prepend(m_options.chain);
    }
    m_chain->addItems(m_options.chains);
    m_chain->setCurrentText(m_options.chain);
    bar->addWidget(m_chain);
    bar->addSeparator();
    bar->addWidget(new QLabel(tr("Window "), this));
    // A spin box starts with a maximum of 99, so the range has to come before the value, or a
    // window of 200 would be cut to 99.
    m_size->setRange(1, 500);
    m_size->setValue(m_options.window);
    bar->addWidget(m_size);
    bar->addSeparator();
    m_pause->setCheckable(true);
    bar->addWidget(m_pause);

    statusBar()->addWidget(m_rate);
    statusBar()->addWidget(m_lastError, 1);

    // The controls are connected after they got their first values, so filling them starts
    // nothing; the first subscription is left to open().
    connect(m_chain, &QComboBox::currentTextChanged, this, [this](const QString& chain) {
        m_options.chain = chain;
        reopen();
    });
    connect(m_size, &QSpinBox::valueChanged, this, &DeskWindow::resizeWindow);
    connect(m_pause, &QPushButton::toggled, this, &DeskWindow::togglePause);
    connect(m_view->horizontalHeader(), &QHeaderView::sortIndicatorChanged, this,
            &DeskWindow::resort);
    connect(m_model, &Gui::WindowModel::dispatched, this,
            [this](int events) { m_eventsThisSecond += events; });
    connect(m_model, &Gui::WindowModel::errorReported, this, [this](int code, const QString& text) {
        m_lastError->setText(tr("error %1: %2").arg(code).arg(text));
    });
    connect(m_model, &Gui::WindowModel::chainStatusReported, this, [this](const QString& status) {
        if (status != QLatin1String("OK") && status != QLatin1String("COMPLETE")) {
            m_lastError->setText(tr("chain %1: %2").arg(m_options.chain, status));
        }
    });
    auto* second = new QTimer(this);
    connect(second, &QTimer::timeout, this, &DeskWindow::tickSecond);
    second->start(1000);
    // Ticks fade on their own: repaint a few times a second.
    auto* fade = new QTimer(this);
    // No signal comes when a colour's time runs out, so the viewport repaints every 200 ms and
    // data() then drops the colour, about 900 ms after the change at the latest.
    connect(fade, &QTimer::timeout, m_view->viewport(), [this] { m_view->viewport()->update(); });
    fade->start(200);
    resize(980, 620);
}

// Builds a new channel from m_options, which the controls keep up to date, so a change of chain
// carries over the current fields, sort, direction and window size.
bool DeskWindow::open() {
    auto channel = std::make_shared<DS::DataStreamChannel>();
    channel->set_Sym(m_options.chain.toStdU16String());
    for (const QString& field : m_options.fields) {
        channel->get_Fields()->emplace_back(field.toStdU16String());
    }
    channel->set_SortedField(
        std::make_shared<DS::FieldDescription>(m_options.sort.toStdU16String()));
    channel->set_SortDirection(m_options.ascending ? DS::SortingDirection::ASCENDING
                                                   : DS::SortingDirection::DESCENDING);
    channel->set_DisplayedInstruments(m_options.window);
    channel->set_UpdateRate(DS::UpdateTickRate::HIGH);
    const bool subscribed = m_model->subscribe(channel);
    const int column = m_model->columnOf(m_options.sort);
    // Moving the indicator would emit sortIndicatorChanged and run resort(), asking for the sort
    // the channel was just given. The blocker holds until the function returns.
    const QSignalBlocker quiet(m_view->horizontalHeader());
    m_view->horizontalHeader()->setSortIndicatorShown(true);
    m_view->horizontalHeader()->setSortIndicator(
        column, m_options.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    m_view->horizontalHeader()->setSectionsClickable(true);
    // If the button was down, this runs togglePause(false), which resets its text and resumes the
    // model's current channel. A button already up emits nothing.
    m_pause->setChecked(false);
    return subscribed;
}

void DeskWindow::reopen() {
    m_lastError->clear();
    open();
}

void DeskWindow::resizeWindow(int size) {
    m_options.window = size;
    m_model->setSorting(m_options.sort,
                        m_options.ascending ? Qt::AscendingOrder : Qt::DescendingOrder, size);
}

void DeskWindow::resort(int column, Qt::SortOrder order) {
    const QString field = m_model->fieldAt(column);
    if (field.isEmpty()) {
        return;  // the instrument column: no field to sort by
    }
    // Stored as well as applied, so that the next open() subscribes with the sort chosen by the
    // header click.
    m_options.sort = field;
    m_options.ascending = order == Qt::AscendingOrder;
    m_model->sort(column, order);
}

void DeskWindow::togglePause(bool paused) {
    if (m_model->channel() == nullptr) {
        return;
    }
    m_pause->setText(paused ? tr("Resume") : tr("Pause"));
    if (paused) {
        m_model->channel()->Pause();
    } else {
        m_model->channel()->Resume();
    }
}

void DeskWindow::tickSecond() {
    m_rate->setText(tr("%1 events/s  %2 rows").arg(m_eventsThisSecond).arg(m_model->rowCount()));
    // Starts the count for the next timeout; the dispatched signal adds to it in between.
    m_eventsThisSecond = 0;
}

}  // namespace Norvane::Desk
