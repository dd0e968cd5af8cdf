@echo off
rem Runs one saved conversion session and tells success from failure by the exit code.
rem
rem   run-session.cmd "Session Name"
rem
rem Tavrenwick_Cons.exe, which stands beside this file, ends with the converter's own exit
rem code, 0 for success, or with -1 when it could not run the session at all: a wrong
rem argument (it shows its usage text) or a failure of its own (a line starting "-- " says
rem which). Compare the code with 0 as below. Do not write "if errorlevel 1": it means
rem "1 or more", so it takes -1, and a crashed converter's negative code, for success.
setlocal
"%~dp0Tavrenwick_Cons.exe" /Session:"%~1"
if %ERRORLEVEL% NEQ 0 goto failed
rem The helper leaves the cursor behind its last text; the verdict goes on a line of its own.
echo.
echo Session "%~1" finished.
exit /b 0

:failed
set CODE=%ERRORLEVEL%
echo.
echo Session "%~1" failed with exit code %CODE%.
exit /b %CODE%
