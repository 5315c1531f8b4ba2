// Resource identifiers, grouped by dialog. Shared by the resource script
// and the code.
#ifndef QUORVANE_RESOURCE_H
#define QUORVANE_RESOURCE_H

// Icons
#define IDI_MAIN            100

// Scan dialog
#define IDD_SCAN            100
#define IDC_STATUS          10001
#define IDC_ABOUTBUTTON     10011

// About box
#define IDD_ABOUT           110
#define IDC_ABOUTTEXT       11001
#define IDC_DISKFREE        11002
#define IDC_MEMLOAD         11003
#define IDC_REPORTNOTE      11004
#define IDC_CONTACT         11005
#define IDC_WEBPAGE         11006

// Timers
#define IDT_STATUS          24001

#endif
