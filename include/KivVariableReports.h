/*
 * KivVariableReports.h: every assertion report the variable module makes
 * through the debug agent at int 0x21 (KivFlashAreaPpi.h, "The debug
 * agent"), as the agent receives it: a file name, a line number and the
 * asserted expression. The module reports from this list, and the host
 * tools, the tests and the documents take it from here. Plain C99 and C++.
 *
 * Each report is a condition the platform should never let happen; after
 * one the module goes on, with the answer the condition leaves:
 *
 *   Constructor      the library constructor failed at dispatch; the
 *                    services are still published
 *   QueryArea        the flash-area service's QueryArea answered an error
 *                    status for an area type; that type gives no store
 *   LocateFlashArea  no flash-area PPI is installed when a lookup reaches
 *                    the flash store: reads see the HOB store alone
 *   NoRoom           SetVariable found no room in the HOB store for the
 *                    record; it answers EFI_OUT_OF_RESOURCES
 */
#ifndef KIV_VARIABLE_REPORTS_H_
#define KIV_VARIABLE_REPORTS_H_

/* The debug agent's interrupt vector, and its service number for an
   assertion report (plain numbers, so that assembly can use them too). */
#define KIV_DEBUG_AGENT_VECTOR 0x21
#define KIV_DEBUG_SERVICE_ASSERT 1

/* The file names the reports carry: the module's source paths, without
   their extension. */
#define KIV_REPORT_FILE_VARIABLE "./Kiv/Sample/Universal/Variable/Pei/Variable"
#define KIV_REPORT_FILE_ENTRY_POINT \
  "./Kiv/Foundation/Library/KivIIGlueLib/EntryPoints/KivIIGluePeimEntryPoint"

/* The two expressions: a status that should not be an error, and a path
   that should not be taken. */
#define KIV_REPORT_TEXT_STATUS "!EFI_ERROR (Status)"
#define KIV_REPORT_TEXT_UNREACHABLE "((BOOLEAN) 0 == 1)"

#define KIV_REPORT_LINE_CONSTRUCTOR 63u
#define KIV_REPORT_LINE_QUERY_AREA 319u
#define KIV_REPORT_LINE_LOCATE_FLASH_AREA 378u
#define KIV_REPORT_LINE_NO_ROOM 706u

/* REPORT(name, file, line, expression) for each report, in line order
   within each file. */
#define KIV_VARIABLE_REPORTS(REPORT)                                                      \
  REPORT(Constructor, KIV_REPORT_FILE_ENTRY_POINT, KIV_REPORT_LINE_CONSTRUCTOR,           \
         KIV_REPORT_TEXT_STATUS)                                                          \
  REPORT(QueryArea, KIV_REPORT_FILE_VARIABLE, KIV_REPORT_LINE_QUERY_AREA,                 \
         KIV_REPORT_TEXT_STATUS)                                                          \
  REPORT(LocateFlashArea, KIV_REPORT_FILE_VARIABLE, KIV_REPORT_LINE_LOCATE_FLASH_AREA,    \
         KIV_REPORT_TEXT_STATUS)                                                          \
  REPORT(NoRoom, KIV_REPORT_FILE_VARIABLE, KIV_REPORT_LINE_NO_ROOM, KIV_REPORT_TEXT_UNREACHABLE)

#endif /* KIV_VARIABLE_REPORTS_H_ */
