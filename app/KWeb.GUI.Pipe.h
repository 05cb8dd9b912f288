#pragma once
// The pipe settings frame of the configuration window: the channels of the settings
// file, each channel's Web settings row and its provider settings row. Changes are
// held in memory until "Сохранить".
#include <QFrame>
#include <QLineEdit>
#include <QMessageBox>
#include <QSortFilterProxyModel>
#include <QSqlDatabase>
#include <QStyledItemDelegate>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QCheckBox;
class QComboBox;
class QDataWidgetMapper;
class QLabel;
class QLayout;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QSqlTableModel;
class QTableView;

namespace kweb {

struct TKWebDatabases;

// The questions the configuration window asks (Yes/No, Yes/No/Cancel). Tests put an
// answering function here; by default a modal message box asks the operator.
using TKGuiAsk = std::function<QMessageBox::StandardButton(QWidget* Parent, const QString& Text,
                                                           QMessageBox::StandardButtons Buttons)>;
extern TKGuiAsk GuiAsk;
QMessageBox::StandardButton GuiQuestion(QWidget* Parent, const QString& Text, QMessageBox::StandardButtons Buttons);
// A message with an OK button only (through GuiAsk when it is set).
void GuiWarn(QWidget* Parent, const QString& Text);
// A window file refused a write (or a read): Context and the driver's words go to the
// log on one line; the operator reads WhenBusy when another program holds the file,
// Otherwise for any other failure.
void GuiFileFailure(QWidget* Parent, std::string_view Context, const QString& DriverText, const QString& WhenBusy,
                    const QString& Otherwise);

// The wait cursor for as long as the object lives: a write may wait seconds on a file
// another program holds.
class TKBusyCursor {
 public:
  TKBusyCursor();
  ~TKBusyCursor();
  TKBusyCursor(const TKBusyCursor&) = delete;
  TKBusyCursor& operator=(const TKBusyCursor&) = delete;
};

// Opens a Qt SQLite connection named ConnName on FileName and registers on it the
// case-insensitive collations the settings and description files name in their
// schemas. Raises std::runtime_error when the file cannot be opened.
QSqlDatabase OpenGuiDatabase(const std::string& FileName, const QString& ConnName);
// Closes and removes the connection; every model over it must be gone by then.
void CloseGuiDatabase(const QString& ConnName);

// One window connection, closed and removed when the object goes. Declared before the
// models that use it, so that they go first.
class TKGuiConnection {
 public:
  TKGuiConnection(const std::string& FileName, const QString& ConnName)
      : FName(ConnName), FDb(OpenGuiDatabase(FileName, ConnName)) {}
  ~TKGuiConnection() {
    FDb = QSqlDatabase();
    CloseGuiDatabase(FName);
  }
  TKGuiConnection(const TKGuiConnection&) = delete;
  TKGuiConnection& operator=(const TKGuiConnection&) = delete;
  const QSqlDatabase& Db() const { return FDb; }

 private:
  QString FName;
  QSqlDatabase FDb;
};

// A name column whose cells carry a delete button at their right end: a click on it
// runs OnDelete for that row. The editor keeps the button visible, takes at most
// MaxLength characters and shows Placeholder while empty, as the cell does.
class TKNameDelegate : public QStyledItemDelegate {
 public:
  TKNameDelegate(QObject* Parent, int MaxLength, QString Placeholder, QString ButtonHint,
                 std::function<void(const QModelIndex&)> OnDelete);
  // Refuses a text (answers the message to show) before it reaches the model.
  std::function<QString(const QString&)> Check;
  // Said when the operator types past MaxLength (nothing when empty).
  QString TooLong;

  QWidget* createEditor(QWidget* Parent, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
  void setModelData(QWidget* Editor, QAbstractItemModel* Model, const QModelIndex& Index) const override;
  void updateEditorGeometry(QWidget* Editor, const QStyleOptionViewItem& Option,
                            const QModelIndex& Index) const override;
  void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
  QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
  bool editorEvent(QEvent* Event, QAbstractItemModel* Model, const QStyleOptionViewItem& Option,
                   const QModelIndex& Index) override;
  bool helpEvent(QHelpEvent* Event, QAbstractItemView* View, const QStyleOptionViewItem& Option,
                 const QModelIndex& Index) override;
  // Where the button of a cell lies.
  static QRect ButtonRect(const QRect& Cell);

 private:
  int FMaxLength;
  QString FPlaceholder;
  QString FButtonHint;
  std::function<void(const QModelIndex&)> FOnDelete;
};

// A line edit at least as wide as MinSample in its font, and asking for the width of
// Sample (an IPv4 address and a usual host name; a port).
class TKSampleEdit : public QLineEdit {
 public:
  TKSampleEdit(QString MinSample, QString Sample) : FMinSample(std::move(MinSample)), FSample(std::move(Sample)) {}
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 private:
  int WidthFor(const QString& Text) const;
  QString FMinSample, FSample;
};

// Rows of a table model that are shown: those not marked for deletion and, when a link
// column is set, those whose link column holds LinkValue. A check column shows its
// stored 1/0 as a check box.
class TKRowsProxy : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  int LinkColumn = -1;
  qint64 LinkValue = 0;
  int CheckColumn = -1;
  int ReadOnlyColumn = -1;
  // Tool tip and status tip (the hint) of each column.
  QHash<int, QString> Hints;
  void Refilter() { invalidateFilter(); }
  QVariant data(const QModelIndex& Index, int Role) const override;
  bool setData(const QModelIndex& Index, const QVariant& Value, int Role) override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;

 protected:
  bool filterAcceptsRow(int SourceRow, const QModelIndex& SourceParent) const override;
};

class TKWebPipeFrame : public QFrame {
  // First member: the models below go before their connection.
  TKGuiConnection FConn;

 public:
  // Edits the settings file of Databases (its SettingsProps must be set) through a
  // connection of its own.
  TKWebPipeFrame(QWidget* AOwner, const TKWebDatabases& Databases);
  ~TKWebPipeFrame() override;

  // One detail data set (provider or Web settings) with its link to the selected pipe.
  // The mapper goes before the proxy, the proxy before the model.
  struct TDetail {
    std::unique_ptr<QSqlTableModel> Model;
    std::unique_ptr<TKRowsProxy> Proxy;
    std::unique_ptr<QDataWidgetMapper> Mapper;
  };

  // The longest pipe name the settings file takes.
  static constexpr int PipeNameMax = 30;

  QWidget* ParentForm = nullptr;
  int32_t MaxPID = 0;
  std::unique_ptr<QSqlTableModel> CdsPipes;
  std::unique_ptr<TKRowsProxy> PipesProxy;
  TDetail CdsPASSettings;
  TDetail CdsWebSettings;

  void LoadSettings();
  void SelectSettings();
  // False when writing to the settings file failed (the changes stay pending).
  bool SaveUpdates();
  void CancelUpdates();
  void NewPipeRow();
  // Adds a pipe row and selects it.
  void InsertPipe();
  // Asks, then deletes the selected pipe with its settings rows (not the last pipe).
  void DeletePipe();
  // The delete button of the pipe name in Row of the list.
  void DeletePipeAt(int Row);
  void btnExitClick();
  // Selects the pipe with this ID; false when it is not shown.
  bool SelectPipe(qint64 ID);
  qint64 CurrentPipeID() const;
  // Pending changes the operator has not saved or cancelled.
  bool HasPendingChanges() const;

  // Controls (public for the window's own tests).
  QTableView* PipeGrid = nullptr;
  QPushButton *btnExit = nullptr, *btnCancel = nullptr, *btnSave = nullptr;
  QWidget* TestButtonRow = nullptr;
  QPushButton *btnTestInfo = nullptr, *btnTestProducts = nullptr, *btnTestContact = nullptr;
  QPlainTextEdit* TestMemo = nullptr;
  // Web settings.
  QLineEdit* WebName = nullptr;
  QComboBox* WebConnection = nullptr;
  QWidget* WebHttpPanel = nullptr;
  QWidget* WebPipePanel = nullptr;
  QLineEdit *WebAddress = nullptr, *WebPort = nullptr, *WebURI = nullptr, *WebUser = nullptr, *WebPassword = nullptr;
  QCheckBox* WebSSL = nullptr;
  QSpinBox* WebSessionTimeOut = nullptr;
  QLabel* WebTimeOutUnit = nullptr;
  // Provider settings.
  QLineEdit* PASName = nullptr;
  QComboBox* PASConnection = nullptr;
  QWidget *PASDBPanel = nullptr, *PASHttpPanel = nullptr, *PASOlePanel = nullptr;
  QLineEdit *DBAddress = nullptr, *DBPort = nullptr, *DBFileName = nullptr, *DBLogin = nullptr, *DBPassword = nullptr;
  QLineEdit *HttpAddress = nullptr, *HttpPort = nullptr, *HttpURI = nullptr, *HttpLogin = nullptr,
            *HttpPassword = nullptr;
  QCheckBox* HttpSSL = nullptr;

 private:
  // The frame's controls: the pipe list on the left, the Web settings and the provider
  // settings on the right, the button row below.
  void BuildControls();
  void BuildPipeList();
  QWidget* BuildWebSide();
  QWidget* BuildProviderSide();
  QLayout* BuildButtonRow();
  // The pipes, then each detail data set with its link, then the detail editors.
  void OpenDataSets();
  void OpenPipes();
  void OpenDetail(TDetail& D, const char* Table);
  void MapDetails();
  void PipeChanged();
  void EnableSaveCancel();
  void DetailChanging();
  void SetSaveCancel(bool Enabled);
  // Makes the selected pipe's settings row when it has none, keeping what the operator
  // just typed into Editor.
  void EnsureDetailRow(TDetail& D, QWidget* Editor);
  void MapDetail(TDetail& D, QWidget* Editor, const char* Column);
  void PickDatabaseFile();
  // The message for a pipe name the file cannot take; empty when it is fine.
  static QString PipeNameProblem(const QString& Name);
  bool FLoading = false;
};

}  // namespace kweb
