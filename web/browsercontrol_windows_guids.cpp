// Defines the identifiers of mshtmhst.h that libuuid lacks
// (IID_IDocHostShowUI, CGID_DocHostCommandHandler).
#include <windows.h>

#include <exdisp.h>
#include <ole2.h>

#include <initguid.h>

#include <mshtmhst.h>
