@echo off
rem The mervolt command as cmd runs it: npm's shims on Windows start
rem bin\mervolt, which cmd, PowerShell and Git Bash take to be this file.
rem node runs the WebAssembly build.
node "%~dp0..\lib\run.js" %*
exit /b %ERRORLEVEL%
