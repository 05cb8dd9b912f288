#pragma once
// The pipe settings frame of the configuration window: the channels of the settings
// file, each channel's Web settings row and its provider settings row. Changes are
// held in memory until "Сохранить".
#include <QFrame>
#include <QMessageBox>
#include <QSortFilterProxyModel>
#include <QSqlDatabase>
#include <cstdint>
#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class QDataWidgetMapper;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QSqlTableModel;
class QTableView;

namespace kweb {

// The questions the configuration window asks (Yes/No, Yes/No/Cancel). Tests put an
// answering function here; by default a modal message box asks the operator.
using TKGuiAsk = std::function<QMessageBox::StandardButton(QWidget* Parent, const QString& Text,
                                                           QMessageBox::StandardButtons Buttons)>;
extern TKGuiAsk GuiAsk;
QMessageBox::StandardButton GuiQuestion(QWidget* Parent, const QString& Text, QMessageBox::StandardButtons Buttons);

// Opens a Qt SQLite connection named ConnName on FileName and registers on it the
// case-insensitive collations the settings and description files name in their
// schemas. Raises std::runtime_error when the file cannot be opened.
QSqlDatabase OpenGuiDatabase(const std::string& FileName, const QString& ConnName);
// Closes and removes the connection; every model over it must be gone by then.
void CloseGuiDatabase(const QString& ConnName);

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
  void Refilter() { invalidateFilter(); }
  QVariant data(const QModelIndex& Index, int Role) const override;
  bool setData(const QModelIndex& Index, const QVariant& Value, int Role) override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;

 protected:
  bool filterAcceptsRow(int SourceRow, const QModelIndex& SourceParent) const override;
};

class TKWebPipeFrame : public QFrame {
 public:
  explicit TKWebPipeFrame(QWidget* AOwner);
  ~TKWebPipeFrame() override;

  // One detail data set (provider or Web settings) with its link to the selected pipe.
  struct TDetail {
    QSqlTableModel* Model = nullptr;
    TKRowsProxy* Proxy = nullptr;
    QDataWidgetMapper* Mapper = nullptr;
  };

  QWidget* ParentForm = nullptr;
  int32_t MaxPID = 0;
  QSqlTableModel* CdsPipes = nullptr;
  TKRowsProxy* PipesProxy = nullptr;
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
  void BuildControls();
  void OpenDataSets();
  void PipeChanged();
  void EnableSaveCancel();
  void DetailChanging();
  void SetSaveCancel(bool Enabled);
  // Makes the selected pipe's settings row when it has none, keeping what the operator
  // just typed into Editor.
  void EnsureDetailRow(TDetail& D, QWidget* Editor);
  void MapDetail(TDetail& D, QWidget* Editor, const char* Column);
  void PickDatabaseFile();
  QString FConnName;
  QSqlDatabase FDb;
  bool FLoading = false;
};

}  // namespace kweb
