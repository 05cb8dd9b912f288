#include "app/KWeb.GUI.Pipe.h"

#include <sqlite3.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDataWidgetMapper>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlTableModel>
#include <QStyle>
#include <QStyleOption>
#include <QTableView>
#include <QVBoxLayout>
#include <stdexcept>

#include "model/KWeb.Model.Pipe.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Orm.h"

namespace kweb {

TKGuiAsk GuiAsk;

QMessageBox::StandardButton GuiQuestion(QWidget* Parent, const QString& Text, QMessageBox::StandardButtons Buttons) {
  if (GuiAsk) return GuiAsk(Parent, Text, Buttons);
  return QMessageBox::question(Parent, QString(), Text, Buttons);
}

void GuiWarn(QWidget* Parent, const QString& Text) {
  if (GuiAsk) {
    GuiAsk(Parent, Text, QMessageBox::Ok);
    return;
  }
  QMessageBox::warning(Parent, QString(), Text, QMessageBox::Ok);
}

void GuiFileFailure(QWidget* Parent, std::string_view Context, const QString& DriverText, const QString& WhenBusy,
                    const QString& Otherwise) {
  LogFmt(TLogLevel::Error, "==== %: %", Context, DriverText.toStdString());
  const bool Busy =
      DriverText.contains("locked", Qt::CaseInsensitive) || DriverText.contains("busy", Qt::CaseInsensitive);
  GuiWarn(Parent, Busy ? WhenBusy : Otherwise);
}

TKBusyCursor::TKBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

TKBusyCursor::~TKBusyCursor() { QApplication::restoreOverrideCursor(); }

QSqlDatabase OpenGuiDatabase(const std::string& FileName, const QString& ConnName) {
  QSqlDatabase Db = QSqlDatabase::addDatabase("QSQLITE", ConnName);
  Db.setDatabaseName(QString::fromStdString(FileName));
  if (!Db.open()) throw std::runtime_error("cannot open " + FileName + ": " + Db.lastError().text().toStdString());
  // The schemas name these collations; without them every statement on a text column fails.
  const QVariant H = Db.driver()->handle();
  if (!H.isValid() || qstrcmp(H.typeName(), "sqlite3*") != 0)
    throw std::runtime_error("the SQLite driver gives no connection handle");
  sqlite3* Handle = *static_cast<sqlite3* const*>(H.data());
  if (!Handle) throw std::runtime_error("the SQLite connection of " + FileName + " is not open");
  OrmRegisterCollations(Handle);
  return Db;
}

void CloseGuiDatabase(const QString& ConnName) {
  {
    QSqlDatabase Db = QSqlDatabase::database(ConnName, false);
    if (Db.isValid()) Db.close();
  }
  QSqlDatabase::removeDatabase(ConnName);
}

// ---- rows proxy ---------------------------------------------------------------------

bool TKRowsProxy::filterAcceptsRow(int SourceRow, const QModelIndex& SourceParent) const {
  const QAbstractItemModel* M = sourceModel();
  // A row removed while changes are pending stays in the table model, marked "!".
  if (M->headerData(SourceRow, Qt::Vertical).toString() == "!") return false;
  if (LinkColumn >= 0) {
    const QVariant V = M->index(SourceRow, LinkColumn, SourceParent).data();
    return !V.isNull() && V.toLongLong() == LinkValue;
  }
  return true;
}

QVariant TKRowsProxy::data(const QModelIndex& Index, int Role) const {
  if (Role == Qt::ToolTipRole || Role == Qt::StatusTipRole) {
    const auto It = Hints.find(Index.column());
    if (It != Hints.end()) return *It;
  }
  if (Index.column() == CheckColumn) {
    if (Role == Qt::CheckStateRole)
      return QSortFilterProxyModel::data(Index, Qt::EditRole).toInt() != 0 ? Qt::Checked : Qt::Unchecked;
    if (Role == Qt::DisplayRole || Role == Qt::EditRole) return {};
  }
  return QSortFilterProxyModel::data(Index, Role);
}

bool TKRowsProxy::setData(const QModelIndex& Index, const QVariant& Value, int Role) {
  if (Index.column() == CheckColumn && Role == Qt::CheckStateRole)
    return QSortFilterProxyModel::setData(Index, Value.toInt() == Qt::Checked ? 1 : 0, Qt::EditRole);
  return QSortFilterProxyModel::setData(Index, Value, Role);
}

Qt::ItemFlags TKRowsProxy::flags(const QModelIndex& Index) const {
  Qt::ItemFlags F = QSortFilterProxyModel::flags(Index);
  if (Index.column() == CheckColumn) F = (F | Qt::ItemIsUserCheckable) & ~Qt::ItemIsEditable;
  if (Index.column() == ReadOnlyColumn) F &= ~Qt::ItemIsEditable;
  return F;
}

// ---- name column with a delete button ------------------------------------------------

TKNameDelegate::TKNameDelegate(QObject* Parent, int MaxLength, QString Placeholder, QString ButtonHint,
                               std::function<void(const QModelIndex&)> OnDelete)
    : QStyledItemDelegate(Parent),
      FMaxLength(MaxLength),
      FPlaceholder(std::move(Placeholder)),
      FButtonHint(std::move(ButtonHint)),
      FOnDelete(std::move(OnDelete)) {}

QRect TKNameDelegate::ButtonRect(const QRect& Cell) {
  const int Side = std::min(Cell.height(), 22);
  return QRect(Cell.right() - Side + 1, Cell.top() + (Cell.height() - Side) / 2, Side, Side);
}

QWidget* TKNameDelegate::createEditor(QWidget* Parent, const QStyleOptionViewItem&, const QModelIndex&) const {
  auto* E = new QLineEdit(Parent);
  E->setMaxLength(FMaxLength);
  E->setPlaceholderText(FPlaceholder);
  E->setFrame(false);
  // A character beyond the limit is not taken; the operator learns why.
  if (!TooLong.isEmpty())
    connect(E, &QLineEdit::inputRejected, E, [E, Text = TooLong] {
      if (E->text().size() >= E->maxLength()) GuiWarn(E->window(), Text);
    });
  return E;
}

void TKNameDelegate::setModelData(QWidget* Editor, QAbstractItemModel* Model, const QModelIndex& Index) const {
  const QString Text = static_cast<QLineEdit*>(Editor)->text();
  if (Check) {
    const QString Problem = Check(Text);
    if (!Problem.isEmpty()) {
      // The stored name stays; the editor closes with it.
      GuiWarn(Editor->window(), Problem);
      return;
    }
  }
  Model->setData(Index, Text, Qt::EditRole);
}

void TKNameDelegate::updateEditorGeometry(QWidget* Editor, const QStyleOptionViewItem& Option,
                                          const QModelIndex&) const {
  // The button stays visible and clickable beside the editor.
  QRect R = Option.rect;
  R.setRight(ButtonRect(Option.rect).left() - 1);
  Editor->setGeometry(R);
}

void TKNameDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const {
  QStyleOptionViewItem O = Option;
  initStyleOption(&O, Index);
  const QWidget* W = Option.widget;
  QStyle* S = W ? W->style() : QApplication::style();
  // The cell's background over its whole width, its text left of the button.
  QStyleOptionViewItem Back = O;
  Back.text.clear();
  S->drawControl(QStyle::CE_ItemViewItem, &Back, Painter, W);
  const QRect Button = ButtonRect(Option.rect);
  O.rect.setRight(Button.left() - 1);
  if (O.text.isEmpty() && !FPlaceholder.isEmpty()) {
    O.text = FPlaceholder;
    O.palette.setColor(QPalette::Text, O.palette.color(QPalette::PlaceholderText));
    O.palette.setColor(QPalette::HighlightedText, O.palette.color(QPalette::PlaceholderText));
  }
  S->drawControl(QStyle::CE_ItemViewItem, &O, Painter, W);
  S->standardIcon(QStyle::SP_TrashIcon, nullptr, W).paint(Painter, Button.adjusted(3, 3, -3, -3), Qt::AlignCenter);
}

QSize TKNameDelegate::sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const {
  QSize S = QStyledItemDelegate::sizeHint(Option, Index);
  S.setWidth(S.width() + 24);
  S.setHeight(std::max(S.height(), 22));
  return S;
}

bool TKNameDelegate::editorEvent(QEvent* Event, QAbstractItemModel* Model, const QStyleOptionViewItem& Option,
                                 const QModelIndex& Index) {
  const QEvent::Type T = Event->type();
  if (T == QEvent::MouseButtonPress || T == QEvent::MouseButtonRelease || T == QEvent::MouseButtonDblClick) {
    auto* M = static_cast<QMouseEvent*>(Event);
    if (M->button() == Qt::LeftButton && ButtonRect(Option.rect).contains(M->position().toPoint())) {
      if (T == QEvent::MouseButtonRelease && FOnDelete) FOnDelete(Index);
      return true;
    }
  }
  return QStyledItemDelegate::editorEvent(Event, Model, Option, Index);
}

bool TKNameDelegate::helpEvent(QHelpEvent* Event, QAbstractItemView* View, const QStyleOptionViewItem& Option,
                               const QModelIndex& Index) {
  if (Event->type() == QEvent::ToolTip && ButtonRect(Option.rect).contains(Event->pos())) {
    QToolTip::showText(Event->globalPos(), FButtonHint, View);
    return true;
  }
  // A name cut short in its cell shows whole in its tool tip.
  if (Event->type() == QEvent::ToolTip) {
    QStyleOptionViewItem O = Option;
    initStyleOption(&O, Index);
    const QWidget* W = Option.widget;
    const QStyle* S = W ? W->style() : QApplication::style();
    const int Margin = S->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, W) + 1;
    const int Room = ButtonRect(Option.rect).left() - Option.rect.left() - 2 * Margin;
    if (!O.text.isEmpty() && O.fontMetrics.horizontalAdvance(O.text) > Room) {
      QToolTip::showText(Event->globalPos(), O.text, View);
      return true;
    }
  }
  return QStyledItemDelegate::helpEvent(Event, View, Option, Index);
}

int TKSampleEdit::WidthFor(const QString& Text) const {
  // What QLineEdit itself puts around its text: its inner margins, then the style's frame.
  QStyleOptionFrame O;
  initStyleOption(&O);
  const QMargins M = textMargins();
  const int W = fontMetrics().horizontalAdvance(Text) + 2 * 2 + M.left() + M.right() + 1;
  return style()->sizeFromContents(QStyle::CT_LineEdit, &O, QSize(W, fontMetrics().height()), this).width();
}

QSize TKSampleEdit::minimumSizeHint() const {
  return {WidthFor(FMinSample), QLineEdit::minimumSizeHint().height()};
}

QSize TKSampleEdit::sizeHint() const { return {WidthFor(FSample), QLineEdit::sizeHint().height()}; }

// ---- frame --------------------------------------------------------------------------

namespace {

// The pick lists: what each shows and the value it stores into Connection.
const char* const PASConnectionList =
    "[{\"RowID\":1,\"Value\":\"0\",\"Name\":\"SQL СУБД\"}, {\"RowID\":2,\"Value\":\"1\",\"Name\":\"HTTP Rest API\"}, "
    "{\"RowID\":3,\"Value\":\"2\",\"Name\":\"COM OLE-сервер\"}, {\"RowID\":4,\"Value\":\"3\",\"Name\":\"Pipe-канал\"}]";
const char* const WebConnectionList =
    "[{\"RowID\":1,\"Value\":\"0\",\"Name\":\"Pipe-канал\"}, {\"RowID\":2,\"Value\":\"1\",\"Name\":\"HTTP Web API\"}]";

void FillLookup(QComboBox* Box, const char* JsonText) {
  const Json List = Json::parse(JsonText);
  for (const auto& Item : List)
    Box->addItem(QString::fromStdString(Item["Name"].get<std::string>()),
                 QString::fromStdString(Item["Value"].get<std::string>()).toInt());
}

QLineEdit* NewEdit(int MaxLength, bool Password = false) {
  auto* E = new QLineEdit;
  E->setMaxLength(MaxLength);
  if (Password) E->setEchoMode(QLineEdit::Password);
  return E;
}

// An address field shows a whole IPv4 address at least and asks for room for a host
// name of usual length; a port field takes the width of five digits.
QLineEdit* NewAddressEdit() {
  auto* E = new TKSampleEdit("255.255.255.255", "provider.example.com");
  E->setMaxLength(100);
  return E;
}

QLineEdit* NewPortEdit() {
  auto* E = new TKSampleEdit("65535", "65535");
  E->setMaxLength(10);
  E->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return E;
}

QWidget* Row(std::initializer_list<QWidget*> Widgets) {
  auto* W = new QWidget;
  auto* L = new QHBoxLayout(W);
  L->setContentsMargins(0, 0, 0, 0);
  for (QWidget* X : Widgets) L->addWidget(X);
  return W;
}

// Every column of a new row gets a value: the readers of the settings file take text
// columns as text and the others as numbers, never NULL.
void FillNewRow(QSqlTableModel* M, int RowNo) {
  const QSqlRecord R = M->record();
  for (int C = 0; C < R.count(); ++C) {
    if (R.fieldName(C).compare("ID", Qt::CaseInsensitive) == 0) continue;
    const bool IsText = R.field(C).metaType().id() == QMetaType::QString;
    M->setData(M->index(RowNo, C), IsText ? QVariant(QString()) : QVariant(0));
  }
}

}  // namespace

TKWebPipeFrame::TKWebPipeFrame(QWidget* AOwner, const TKWebDatabases& Databases)
    : QFrame(AOwner),
      FConn(Databases.SettingsProps->ServerName, QString("kweb_pipe_%1").arg(quintptr(this), 0, 16)) {
  setObjectName("KWebPipeFrame");
  ParentForm = AOwner;
  MaxPID = 0;
  BuildControls();

  {
    QSqlQuery Q(FConn.Db());
    if (Q.exec("select MAX(ID) as MaxPID from Pipe") && Q.next()) MaxPID = Q.value(0).toInt();
  }
  OpenDataSets();
  CancelUpdates();
}

TKWebPipeFrame::~TKWebPipeFrame() {
  // The views let go of the models before these go (members, before the connection).
  if (PipeGrid->selectionModel()) PipeGrid->selectionModel()->disconnect(this);
  PipeGrid->setModel(nullptr);
  for (TDetail* D : {&CdsPASSettings, &CdsWebSettings}) D->Model->disconnect(this);
  CdsPipes->disconnect(this);
}

void TKWebPipeFrame::BuildControls() {
  setAutoFillBackground(true);
  QPalette P = palette();
  P.setColor(QPalette::Window, QColor(0xFF, 0xFF, 0xCA));
  setPalette(P);

  auto* Main = new QVBoxLayout(this);
  auto* Split = new QSplitter(Qt::Horizontal);
  Main->addWidget(Split, 1);

  BuildPipeList();
  Split->addWidget(PipeGrid);
  auto* Right = new QSplitter(Qt::Horizontal);
  Split->addWidget(Right);

  Right->addWidget(BuildWebSide());
  Right->addWidget(BuildProviderSide());

  Split->setStretchFactor(0, 1);
  Split->setStretchFactor(1, 4);
  Split->setSizes({200, 800});
  Right->setSizes({500, 500});

  Main->addLayout(BuildButtonRow());
}

void TKWebPipeFrame::BuildPipeList() {
  PipeGrid = new QTableView;
  PipeGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  PipeGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  PipeGrid->verticalHeader()->hide();
  // One panel per pipe: its check box and its name, no column captions.
  PipeGrid->horizontalHeader()->hide();
  PipeGrid->setToolTip("Insert: новый pipe-канал");
  // A name keeps to one line, cut short with "…" (its tool tip shows it whole).
  PipeGrid->setWordWrap(false);
  PipeGrid->setTextElideMode(Qt::ElideRight);
  auto* InsertKey = new QShortcut(QKeySequence(Qt::Key_Insert), PipeGrid, nullptr, nullptr, Qt::WidgetShortcut);
  connect(InsertKey, &QShortcut::activated, this, [this] { InsertPipe(); });
}

QWidget* TKWebPipeFrame::BuildWebSide() {
  auto* WebSide = new QWidget;
  auto* WebLay = new QVBoxLayout(WebSide);
  auto* WebBox = new QGroupBox("Настройки Web подключения");
  auto* WebForm = new QFormLayout(WebBox);
  WebName = NewEdit(30);
  WebConnection = new QComboBox;
  FillLookup(WebConnection, WebConnectionList);
  WebForm->addRow("Название", WebName);
  WebForm->addRow("Тип подключения", WebConnection);
  WebLay->addWidget(WebBox);
  WebHttpPanel = new QGroupBox;
  auto* WebHttpForm = new QFormLayout(WebHttpPanel);
  WebAddress = NewAddressEdit();
  WebPort = NewPortEdit();
  WebSSL = new QCheckBox("ssl");
  WebURI = NewEdit(150);
  WebUser = NewEdit(30);
  WebPassword = NewEdit(30, true);
  WebSessionTimeOut = new QSpinBox;
  WebSessionTimeOut->setRange(0, 1000000);
  WebTimeOutUnit = new QLabel;
  WebHttpForm->addRow("Address / port / ssl", Row({WebAddress, WebPort, WebSSL}));
  WebHttpForm->addRow("Root URI", WebURI);
  WebHttpForm->addRow("Admin login", WebUser);
  WebHttpForm->addRow("Admin password", WebPassword);
  WebHttpForm->addRow("Session timeout", Row({WebSessionTimeOut, WebTimeOutUnit}));
  WebLay->addWidget(WebHttpPanel);
  WebPipePanel = new QGroupBox("Настройки pipe-соединения  ");
  WebPipePanel->hide();
  WebLay->addWidget(WebPipePanel);
  WebLay->addStretch(1);
  return WebSide;
}

QWidget* TKWebPipeFrame::BuildProviderSide() {
  auto* PASSide = new QWidget;
  auto* PASLay = new QVBoxLayout(PASSide);
  auto* PASBox = new QGroupBox("Настройки соединения с ТУС");
  auto* PASForm = new QFormLayout(PASBox);
  PASName = NewEdit(30);
  PASConnection = new QComboBox;
  FillLookup(PASConnection, PASConnectionList);
  PASForm->addRow("Название", PASName);
  PASForm->addRow("Тип соединения", PASConnection);
  PASLay->addWidget(PASBox);

  PASDBPanel = new QGroupBox;
  auto* DBForm = new QFormLayout(PASDBPanel);
  DBAddress = NewAddressEdit();
  DBPort = NewPortEdit();
  DBFileName = NewEdit(255);
  QAction* Folder = DBFileName->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon), QLineEdit::TrailingPosition);
  connect(Folder, &QAction::triggered, this, [this] { PickDatabaseFile(); });
  DBLogin = NewEdit(30);
  DBPassword = NewEdit(30, true);
  DBForm->addRow("Адрес / порт", Row({DBAddress, DBPort}));
  DBForm->addRow("Файл БД", DBFileName);
  DBForm->addRow("Логин пользов-ля", DBLogin);
  DBForm->addRow("Пароль польз-ля", DBPassword);
  PASLay->addWidget(PASDBPanel);

  PASHttpPanel = new QGroupBox;
  auto* HttpForm = new QFormLayout(PASHttpPanel);
  HttpAddress = NewAddressEdit();
  HttpPort = NewPortEdit();
  HttpSSL = new QCheckBox("ssl");
  HttpURI = NewEdit(150);
  HttpLogin = NewEdit(30);
  HttpPassword = NewEdit(30, true);
  HttpForm->addRow("Address/port / ssl", Row({HttpAddress, HttpPort, HttpSSL}));
  HttpForm->addRow("Root URI", HttpURI);
  HttpForm->addRow("User login", HttpLogin);
  HttpForm->addRow("User password", HttpPassword);
  PASLay->addWidget(PASHttpPanel);

  PASOlePanel = new QGroupBox("Настройки Ole  ");
  PASLay->addWidget(PASOlePanel);

  TestMemo = new QPlainTextEdit;
  TestMemo->setReadOnly(true);
  PASLay->addWidget(TestMemo, 1);
  TestButtonRow = new QWidget;
  auto* TestLay = new QHBoxLayout(TestButtonRow);
  TestLay->setContentsMargins(0, 0, 0, 0);
  btnTestInfo = new QPushButton("Информация");
  btnTestProducts = new QPushButton("Товары");
  btnTestContact = new QPushButton("Контакт");
  for (QPushButton* B : {btnTestInfo, btnTestProducts, btnTestContact}) {
    B->setEnabled(false);
    TestLay->addWidget(B);
  }
  PASLay->addWidget(TestButtonRow);
  return PASSide;
}

QLayout* TKWebPipeFrame::BuildButtonRow() {
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch(1);
  btnExit = new QPushButton("Выход");
  btnCancel = new QPushButton("Отменить");
  btnSave = new QPushButton("Сохранить");
  btnSave->setEnabled(false);
  for (QPushButton* B : {btnExit, btnCancel, btnSave}) Buttons->addWidget(B);
  connect(btnSave, &QPushButton::clicked, this, [this] { SaveUpdates(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { CancelUpdates(); });
  connect(btnExit, &QPushButton::clicked, this, [this] { btnExitClick(); });
  return Buttons;
}

void TKWebPipeFrame::OpenDataSets() {
  OpenPipes();
  OpenDetail(CdsPASSettings, "PASettings");
  OpenDetail(CdsWebSettings, "WebSettings");
  MapDetails();
}

void TKWebPipeFrame::OpenPipes() {
  CdsPipes = std::make_unique<QSqlTableModel>(nullptr, FConn.Db());
  CdsPipes->setTable("Pipe");
  CdsPipes->setFilter("ID > 0");
  CdsPipes->setEditStrategy(QSqlTableModel::OnManualSubmit);
  PipesProxy = std::make_unique<TKRowsProxy>();
  PipesProxy->setSourceModel(CdsPipes.get());
  PipeGrid->setModel(PipesProxy.get());

  connect(CdsPipes.get(), &QAbstractItemModel::dataChanged, this, [this] {
    if (!FLoading) EnableSaveCancel();
  });
  connect(CdsPipes.get(), &QAbstractItemModel::rowsInserted, this, [this] {
    if (!FLoading) EnableSaveCancel();
  });
  connect(CdsPipes.get(), &QAbstractItemModel::modelReset, this, [this] {
    PipesProxy->CheckColumn = CdsPipes->fieldIndex("Enabled");
    for (int C = 0; C < CdsPipes->columnCount(); ++C)
      PipeGrid->setColumnHidden(C, C != CdsPipes->fieldIndex("Enabled") && C != CdsPipes->fieldIndex("Name"));
    // The check box before the name, as the statement lists them.
    QHeaderView* H = PipeGrid->horizontalHeader();
    if (CdsPipes->fieldIndex("Enabled") >= 0) H->moveSection(H->visualIndex(CdsPipes->fieldIndex("Enabled")), 0);
    // The hidden captions must not widen the check box's column: the name needs the room.
    for (int C = 0; C < CdsPipes->columnCount(); ++C) CdsPipes->setHeaderData(C, Qt::Horizontal, QString());
    H->setSectionResizeMode(QHeaderView::ResizeToContents);
    if (CdsPipes->fieldIndex("Name") >= 0)
      PipeGrid->horizontalHeader()->setSectionResizeMode(CdsPipes->fieldIndex("Name"), QHeaderView::Stretch);
  });
  CdsPipes->select();
  connect(PipeGrid->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { PipeChanged(); });
  // The delete button of a pipe's name (and Delete on the selected row of the list).
  auto* NameDelegate = new TKNameDelegate(this, PipeNameMax, QString(), "Удалить pipe-канал",
                                          [this](const QModelIndex& I) { DeletePipeAt(I.row()); });
  NameDelegate->Check = [](const QString& Name) { return PipeNameProblem(Name); };
  NameDelegate->TooLong = QString("Название pipe-канала — не более %1 символов: лишние символы не вводятся.").arg(PipeNameMax);
  PipeGrid->setItemDelegateForColumn(CdsPipes->fieldIndex("Name"), NameDelegate);
  auto* DeleteKey = new QShortcut(QKeySequence(Qt::Key_Delete), PipeGrid, nullptr, nullptr, Qt::WidgetShortcut);
  connect(DeleteKey, &QShortcut::activated, this, [this] { DeletePipe(); });
}

void TKWebPipeFrame::OpenDetail(TDetail& D, const char* Table) {
  D.Model = std::make_unique<QSqlTableModel>(nullptr, FConn.Db());
  D.Model->setTable(Table);
  D.Model->setFilter("ID > 0");
  D.Model->setEditStrategy(QSqlTableModel::OnManualSubmit);
  D.Model->select();
  D.Proxy = std::make_unique<TKRowsProxy>();
  D.Proxy->setSourceModel(D.Model.get());
  D.Proxy->LinkColumn = D.Model->fieldIndex("Pipe");
  D.Mapper = std::make_unique<QDataWidgetMapper>();
  D.Mapper->setModel(D.Proxy.get());
  D.Mapper->setSubmitPolicy(QDataWidgetMapper::AutoSubmit);
  connect(D.Model.get(), &QAbstractItemModel::dataChanged, this, [this] {
    if (FLoading) return;
    DetailChanging();
    SelectSettings();
  });
  connect(D.Model.get(), &QAbstractItemModel::rowsInserted, this, [this] {
    if (!FLoading) DetailChanging();
  });
  connect(D.Mapper.get(), &QDataWidgetMapper::currentIndexChanged, this, [this] { SelectSettings(); });
}

// Each editor of the two detail panels to its column.
void TKWebPipeFrame::MapDetails() {
  MapDetail(CdsPASSettings, PASName, "Name");
  MapDetail(CdsPASSettings, PASConnection, "Connection");
  MapDetail(CdsPASSettings, DBAddress, "Address");
  MapDetail(CdsPASSettings, DBPort, "Port");
  MapDetail(CdsPASSettings, DBFileName, "FileName");
  MapDetail(CdsPASSettings, DBLogin, "Login");
  MapDetail(CdsPASSettings, DBPassword, "Password");
  // The HTTP panel edits the same columns as the database panel; a mapper maps a column
  // to one widget, so the HTTP panel's editors follow the database panel's.
  const std::pair<QLineEdit*, QLineEdit*> Twins[] = {
      {HttpAddress, DBAddress}, {HttpPort, DBPort}, {HttpLogin, DBLogin}, {HttpPassword, DBPassword}};
  for (auto [Http, Db] : Twins) {
    connect(Db, &QLineEdit::textChanged, Http, [Http, Db] {
      if (Http->text() != Db->text()) Http->setText(Db->text());
    });
    connect(Http, &QLineEdit::textEdited, this, [this, Db, Http] {
      EnsureDetailRow(CdsPASSettings, Http);
      Db->setText(Http->text());
      CdsPASSettings.Mapper->submit();
    });
  }
  MapDetail(CdsPASSettings, HttpURI, "URI");
  MapDetail(CdsPASSettings, HttpSSL, "SSL");

  MapDetail(CdsWebSettings, WebName, "Name");
  MapDetail(CdsWebSettings, WebConnection, "Connection");
  MapDetail(CdsWebSettings, WebAddress, "Address");
  MapDetail(CdsWebSettings, WebPort, "Port");
  MapDetail(CdsWebSettings, WebSSL, "SSL");
  MapDetail(CdsWebSettings, WebURI, "URI");
  MapDetail(CdsWebSettings, WebUser, "User");
  MapDetail(CdsWebSettings, WebPassword, "Password");
  MapDetail(CdsWebSettings, WebSessionTimeOut, "SessionTimeOut");
}

void TKWebPipeFrame::MapDetail(TDetail& D, QWidget* Editor, const char* Column) {
  const int C = D.Model->fieldIndex(Column);
  if (C < 0) return;
  // A pick list stores its position, which is the kind's ordinal.
  if (qobject_cast<QComboBox*>(Editor))
    D.Mapper->addMapping(Editor, C, "currentIndex");
  else
    D.Mapper->addMapping(Editor, C);
  // Typing into a field of a pipe without a settings row makes its row; a change of a
  // pick list or check box is written at once.
  if (auto* E = qobject_cast<QLineEdit*>(Editor)) {
    connect(E, &QLineEdit::textEdited, this, [this, &D, E] {
      EnsureDetailRow(D, E);
      DetailChanging();
    });
  } else if (auto* B = qobject_cast<QComboBox*>(Editor)) {
    connect(B, QOverload<int>::of(&QComboBox::activated), this, [this, &D, B] {
      EnsureDetailRow(D, B);
      D.Mapper->submit();
    });
  } else if (auto* X = qobject_cast<QCheckBox*>(Editor)) {
    connect(X, &QCheckBox::clicked, this, [this, &D, X] {
      EnsureDetailRow(D, X);
      D.Mapper->submit();
    });
  } else if (auto* S = qobject_cast<QSpinBox*>(Editor)) {
    connect(S, &QSpinBox::editingFinished, this, [this, &D, S] {
      EnsureDetailRow(D, S);
      D.Mapper->submit();
    });
  }
}

void TKWebPipeFrame::EnsureDetailRow(TDetail& D, QWidget* Editor) {
  if (FLoading || D.Proxy->rowCount() > 0 || CurrentPipeID() <= 0) return;
  const QByteArray Prop = D.Mapper->mappedPropertyName(Editor);
  const QVariant Typed = Editor->property(Prop.constData());
  const int R = D.Model->rowCount();
  D.Model->insertRow(R);
  FillNewRow(D.Model.get(), R);
  D.Model->setData(D.Model->index(R, D.Model->fieldIndex("Pipe")), CurrentPipeID());
  D.Proxy->Refilter();
  D.Mapper->toFirst();
  Editor->setProperty(Prop.constData(), Typed);
  D.Mapper->submit();
}

qint64 TKWebPipeFrame::CurrentPipeID() const {
  const QModelIndex I = PipeGrid->currentIndex();
  if (!I.isValid()) return 0;
  return PipesProxy->index(I.row(), CdsPipes->fieldIndex("ID")).data().toLongLong();
}

bool TKWebPipeFrame::SelectPipe(qint64 ID) {
  const int C = CdsPipes->fieldIndex("ID");
  for (int R = 0; R < PipesProxy->rowCount(); ++R)
    if (PipesProxy->index(R, C).data().toLongLong() == ID) {
      PipeGrid->setCurrentIndex(PipesProxy->index(R, CdsPipes->fieldIndex("Name")));
      return true;
    }
  return false;
}

void TKWebPipeFrame::PipeChanged() {
  // An edit in progress belongs to the pipe that was shown.
  CdsPASSettings.Mapper->submit();
  CdsWebSettings.Mapper->submit();
  NewPipeRow();
  const qint64 ID = CurrentPipeID();
  const bool Was = FLoading;
  FLoading = true;
  for (TDetail* D : {&CdsPASSettings, &CdsWebSettings}) {
    D->Proxy->LinkValue = ID;
    D->Proxy->Refilter();
    if (D->Proxy->rowCount() > 0) {
      D->Mapper->toFirst();
    } else {
      // No row: the editors are cleared so nothing of the previous pipe shows.
      D->Mapper->setCurrentIndex(-1);
      for (QWidget* W : findChildren<QWidget*>()) {
        if (D->Mapper->mappedSection(W) < 0) continue;
        if (auto* E = qobject_cast<QLineEdit*>(W)) E->clear();
        if (auto* B = qobject_cast<QComboBox*>(W)) B->setCurrentIndex(0);
        if (auto* X = qobject_cast<QCheckBox*>(W)) X->setChecked(false);
        if (auto* S = qobject_cast<QSpinBox*>(W)) S->setValue(0);
      }
      if (D == &CdsPASSettings)
        for (QLineEdit* E : {HttpAddress, HttpPort, HttpLogin, HttpPassword}) E->clear();
    }
  }
  FLoading = Was;
  SelectSettings();
}

void TKWebPipeFrame::NewPipeRow() {
  if (MaxPID == 0) MaxPID = 1;
  const QModelIndex I = PipeGrid->currentIndex();
  if (!I.isValid()) return;
  const QModelIndex Src = PipesProxy->mapToSource(I);
  if (!CdsPipes->index(Src.row(), CdsPipes->fieldIndex("ID")).data().isNull()) return;
  ++MaxPID;
  const int R = Src.row();
  CdsPipes->setData(CdsPipes->index(R, CdsPipes->fieldIndex("ID")), MaxPID);
  CdsPipes->setData(CdsPipes->index(R, CdsPipes->fieldIndex("Enabled")), 0);
  CdsPipes->setData(CdsPipes->index(R, CdsPipes->fieldIndex("Name")), QString("Pipe-канал #%1").arg(MaxPID));
}

void TKWebPipeFrame::InsertPipe() {
  const int R = CdsPipes->rowCount();
  if (!CdsPipes->insertRow(R)) return;
  EnableSaveCancel();
  PipesProxy->Refilter();
  const QModelIndex P = PipesProxy->mapFromSource(CdsPipes->index(R, CdsPipes->fieldIndex("Name")));
  PipeGrid->setCurrentIndex(P);  // the scroll that gives the row its ID
}

void TKWebPipeFrame::DeletePipeAt(int Row) {
  if (Row < 0 || Row >= PipesProxy->rowCount()) return;
  PipeGrid->setCurrentIndex(PipesProxy->index(Row, CdsPipes->fieldIndex("Name")));
  DeletePipe();
}

void TKWebPipeFrame::DeletePipe() {
  const QModelIndex I = PipeGrid->currentIndex();
  if (!I.isValid()) return;
  if (GuiQuestion(this, "Вы действительно хотите удалить настройки pipe-канала?",
                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  // The last pipe stays.
  if (PipesProxy->rowCount() <= 1) return;
  // Every settings row of the pipe goes with it, so no row is left for a pipe that
  // no longer exists.
  const qint64 ID = CurrentPipeID();
  for (TDetail* D : {&CdsPASSettings, &CdsWebSettings}) {
    D->Mapper->revert();
    const int Link = D->Model->fieldIndex("Pipe");
    for (int R = D->Model->rowCount() - 1; R >= 0; --R)
      if (D->Model->headerData(R, Qt::Vertical).toString() != "!" &&
          D->Model->index(R, Link).data().toLongLong() == ID)
        D->Model->removeRow(R);
    D->Proxy->Refilter();
  }
  DetailChanging();
  EnableSaveCancel();
  const int Row = I.row();
  CdsPipes->removeRow(PipesProxy->mapToSource(I).row());
  PipesProxy->Refilter();
  PipeGrid->setCurrentIndex(
      PipesProxy->index(std::min(Row, PipesProxy->rowCount() - 1), CdsPipes->fieldIndex("Name")));
  PipeChanged();
}

void TKWebPipeFrame::SetSaveCancel(bool Enabled) {
  btnSave->setEnabled(Enabled);
  btnCancel->setEnabled(Enabled);
}

void TKWebPipeFrame::EnableSaveCancel() { SetSaveCancel(true); }

void TKWebPipeFrame::DetailChanging() {
  SetSaveCancel(true);
  TestButtonRow->setEnabled(false);
}

bool TKWebPipeFrame::HasPendingChanges() const { return btnSave->isEnabled(); }

void TKWebPipeFrame::SelectSettings() {
  auto ConnectionOf = [](TDetail& D) {
    if (D.Proxy->rowCount() == 0 || D.Mapper->currentIndex() < 0) return 0;
    return D.Proxy->index(D.Mapper->currentIndex(), D.Model->fieldIndex("Connection")).data().toInt();
  };
  // Only a panel whose visibility changes is touched: hiding the panel that holds the
  // focus would hand the focus (and what the operator goes on typing) to another field.
  auto Show = [](QWidget* Panel, bool Visible) {
    if (Panel->isVisibleTo(Panel->parentWidget()) != Visible) Panel->setVisible(Visible);
  };
  if (CdsPASSettings.Model) {
    const int Kind = ConnectionOf(CdsPASSettings);
    Show(PASDBPanel, Kind == dbSQLConnection);
    Show(PASHttpPanel, Kind == dbRestConnection || Kind == dbPipeConnection);
    Show(PASOlePanel, Kind == dbOleConnection);
  }
  if (CdsWebSettings.Model) {
    const int Kind = ConnectionOf(CdsWebSettings);
    if (Kind == webPipeConnection) WebTimeOutUnit->setText("sec for check connection");
    if (Kind == webHttpConnection) WebTimeOutUnit->setText("min for user session");
    Show(WebHttpPanel, Kind == webPipeConnection || Kind == webHttpConnection);
    Show(WebPipePanel, false);
  }
}

QString TKWebPipeFrame::PipeNameProblem(const QString& Name) {
  if (Name.trimmed().isEmpty()) return "Введите название pipe-канала: оно не может быть пустым.";
  if (Name.size() > PipeNameMax)
    return QString("Название pipe-канала длиннее %1 символов: сократите его.").arg(PipeNameMax);
  return {};
}

bool TKWebPipeFrame::SaveUpdates() {
  const qint64 Current = CurrentPipeID();
  CdsPASSettings.Mapper->submit();
  CdsWebSettings.Mapper->submit();
  // A name the file cannot take is not written; the operator mends it first.
  const int NameC = CdsPipes->fieldIndex("Name");
  for (int R = 0; R < PipesProxy->rowCount(); ++R) {
    const QString Problem = PipeNameProblem(PipesProxy->index(R, NameC).data().toString());
    if (Problem.isEmpty()) continue;
    PipeGrid->setCurrentIndex(PipesProxy->index(R, NameC));
    GuiWarn(this, Problem);
    return false;
  }
  FLoading = true;
  bool Ok = true;
  QString Error;
  {
    TKBusyCursor Wait;
    for (QSqlTableModel* M : {CdsPipes.get(), CdsPASSettings.Model.get(), CdsWebSettings.Model.get()}) {
      if (!M->isDirty()) continue;
      if (!M->submitAll()) {
        Ok = false;
        Error = M->lastError().text();
        break;
      }
    }
  }
  FLoading = false;
  for (TKRowsProxy* P : {PipesProxy.get(), CdsPASSettings.Proxy.get(), CdsWebSettings.Proxy.get()}) P->Refilter();
  if (!SelectPipe(Current) && PipesProxy->rowCount() > 0) PipeGrid->setCurrentIndex(PipesProxy->index(0, 0));
  PipeChanged();
  if (!Ok) {
    // What was not written stays pending: "Сохранить" stays available.
    GuiFileFailure(this, "TKWebPipeFrame: settings not saved", Error,
                   "Настройки не сохранены: файл настроек занят другой программой (например, запущенным "
                   "сервером). Изменения остались в окне; повторите «Сохранить» позже.",
                   "Настройки не сохранены: файл настроек не удалось записать. Изменения остались в окне; "
                   "подробности записаны в журнал.");
    return false;
  }
  SetSaveCancel(false);
  TestButtonRow->setEnabled(true);
  return true;
}

void TKWebPipeFrame::LoadSettings() {
  FLoading = true;
  for (QSqlTableModel* M : {CdsPASSettings.Model.get(), CdsWebSettings.Model.get(), CdsPipes.get()}) {
    M->revertAll();
    M->select();
  }
  FLoading = false;
}

void TKWebPipeFrame::CancelUpdates() {
  const qint64 Current = CurrentPipeID();
  LoadSettings();
  for (TKRowsProxy* P : {PipesProxy.get(), CdsPASSettings.Proxy.get(), CdsWebSettings.Proxy.get()}) P->Refilter();
  if (!SelectPipe(Current) && PipesProxy->rowCount() > 0)
    PipeGrid->setCurrentIndex(PipesProxy->index(0, CdsPipes->fieldIndex("Name")));
  PipeChanged();
  SetSaveCancel(false);
  TestButtonRow->setEnabled(true);
}

void TKWebPipeFrame::btnExitClick() {
  if (btnSave->isEnabled()) {
    const auto Answer = GuiQuestion(this, "Сохранить измененные настройки?",
                                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (Answer == QMessageBox::Cancel) return;
    if (Answer == QMessageBox::Yes) {
      if (!SaveUpdates()) return;  // nothing is lost: the window stays with the changes
    } else {
      CancelUpdates();  // the operator chose to drop them; the window asks no more
    }
  }
  if (ParentForm) ParentForm->close();
}

void TKWebPipeFrame::PickDatabaseFile() {
  QString Dir;
  const QFileInfo Current(DBFileName->text());
  if (!DBFileName->text().isEmpty() && Current.path() != ".") Dir = Current.path();
  const QString Picked = QFileDialog::getOpenFileName(this, QString(), Dir);
  if (Picked.isEmpty()) return;
  DBFileName->setText(Picked);
  EnsureDetailRow(CdsPASSettings, DBFileName);
  CdsPASSettings.Mapper->submit();
}

}  // namespace kweb
