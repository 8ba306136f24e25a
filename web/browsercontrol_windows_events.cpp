#include "browsercontrol_windows_events.h"

#include <QStringList>
#include <QUrl>

#include <exdispid.h>

HRESULT BrowserEvents::GetTypeInfoCount(UINT *count)
{
    *count = 0;
    return S_OK;
}

// The events that would open a window or a box of the control's own are
// cancelled. DISPPARAMS holds the arguments last first.
HRESULT BrowserEvents::Invoke(DISPID event, REFIID, LCID, WORD, DISPPARAMS *parameters, VARIANT *,
                              EXCEPINFO *, UINT *)
{
    const auto argument = [parameters](UINT position) -> VARIANT * {
        if (!parameters || position >= parameters->cArgs)
            return nullptr;
        return &parameters->rgvarg[parameters->cArgs - 1 - position];
    };
    const auto cancel = [](VARIANT *flag) {
        if (flag && flag->vt == (VT_BYREF | VT_BOOL))
            *flag->pboolVal = VARIANT_TRUE;
    };
    switch (event) {
    case DISPID_BEFORENAVIGATE2: {
        // The control hands schemes it cannot show itself (mailto:, custom
        // ones) to another program, after asking the user.
        static const QStringList shownByControl = {
            QStringLiteral("http"), QStringLiteral("https"),      QStringLiteral("about"),
            QStringLiteral("res"),  QStringLiteral("javascript"), QStringLiteral("data")};
        const VARIANT *url = argument(1);
        if (silent && url && url->vt == (VT_BYREF | VT_VARIANT) && url->pvarVal->vt == VT_BSTR &&
            !shownByControl.contains(QUrl(QString::fromWCharArray(url->pvarVal->bstrVal)).scheme(),
                                     Qt::CaseInsensitive))
            cancel(argument(6));
        break;
    }
    case DISPID_NEWWINDOW2:
    case DISPID_NEWWINDOW3:
        // Pop-ups, silent or not.
        cancel(argument(1));
        break;
    case DISPID_FILEDOWNLOAD: {
        // Fired before every document too, then with ActiveDocument true.
        const VARIANT *activeDocument = argument(0);
        if (activeDocument && activeDocument->vt == VT_BOOL && !activeDocument->boolVal)
            cancel(argument(1));
        break;
    }
    case DISPID_WINDOWCLOSING:
        // window.close() would ask the user whether to close.
        if (silent)
            cancel(argument(1));
        break;
    default:
        break;
    }
    return S_OK;
}
