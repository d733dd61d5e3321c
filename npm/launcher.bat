@echo off
rem The mervolt command as cmd runs it (npm's shims start it from cmd,
rem PowerShell and Git Bash on Windows): node runs the WebAssembly build.
node "%~dp0..\lib\run.js" %*
exit /b %ERRORLEVEL%
