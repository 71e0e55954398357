# PowerShell completion for kmr: command words, each command's flags,
# directories for `kmr deploy`. Load it in every session by adding this line
# to your profile ($PROFILE), with the path where you keep the file:
#   . C:\Tools\kmr\kmr-completion.ps1
# (It is not named kmr.ps1: beside kmr.exe on the PATH, that name would run
# instead of kmr.exe.)

Register-ArgumentCompleter -Native -CommandName 'kmr', 'kmr.exe' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    $commands = [ordered]@{
        'login'   = 'sign in through the browser'
        'link'    = 'create or reuse a project for this directory'
        'deploy'  = 'upload a directory as a new deployment'
        'logs'    = 'stream the build log (or, with --runtime, what the app prints)'
        'promote' = 'point production at a ready deployment'
        'ls'      = 'recent deployments of the linked project'
        'version' = 'print the version of this CLI'
        'help'    = 'print the usage text'
    }
    $flags = @{
        'login'  = [ordered]@{ '--api' = 'API URL'; '--auth' = 'dashboard URL' }
        'link'   = [ordered]@{ '--name' = 'project name (default: directory name)' }
        'deploy' = [ordered]@{ '--prebuilt' = 'upload DIR as-is instead of building it remotely'; '--prod' = 'deploy to production' }
        'logs'   = [ordered]@{ '--runtime' = 'show what the running application prints, instead of the build log'; '--tail' = 'with --runtime: how many recent lines to start with' }
    }
    $valueFlags = @('api', 'auth', 'name', 'tail')

    # The words before the one being completed, the command name first.
    $before = @($commandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |
        ForEach-Object { $_.Extent.Text })

    if ($before.Count -le 1) {
        foreach ($name in $commands.Keys) {
            if ($name -like "$wordToComplete*") {
                [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $commands[$name])
            }
        }
        return
    }
    $command = $before[1]
    if (-not $flags.Contains($command)) {
        return
    }

    # Flags end at the first word that is not one, at "-" and after "--"; a
    # flag that takes a value and has no "=" takes the next word.
    $index = 2
    $stop = $null
    $wantsValue = $false
    for (; $index -lt $before.Count; $index++) {
        $word = $before[$index]
        if ($wantsValue) { $wantsValue = $false; continue }
        if ($word -eq '--' -or $word -eq '-' -or -not $word.StartsWith('-')) { $stop = $word; break }
        if ($word.Contains('=')) { continue }
        if ($valueFlags -contains $word.TrimStart('-')) { $wantsValue = $true }
    }
    if ($wantsValue) {
        return
    }

    $flagsOpen = $index -eq $before.Count
    if ($flagsOpen -and $wordToComplete.StartsWith('-') -and -not $wordToComplete.Contains('=')) {
        $all = $flags[$command]
        foreach ($name in $all.Keys) {
            # "-prod" is the same flag as "--prod".
            $shown = if ($wordToComplete.StartsWith('--')) { $name } else { $name.Substring(1) }
            if ($shown -like "$wordToComplete*") {
                [System.Management.Automation.CompletionResult]::new($shown, $shown, 'ParameterName', $all[$name])
            }
        }
        return
    }

    # DIR: the first word after the flags (after "--" when that ends them).
    $atDir = $flagsOpen -or ($stop -eq '--' -and $index + 1 -eq $before.Count)
    if ($command -eq 'deploy' -and $atDir) {
        Get-ChildItem -Directory -Path "$wordToComplete*" -ErrorAction SilentlyContinue |
            ForEach-Object {
                $path = Resolve-Path -Relative -LiteralPath $_.FullName
                # Only a plain path goes in as it is. Any other is quoted, and
                # PowerShell's own escaping doubles every quote that would end
                # the string: besides ', also U+2018, U+2019, U+201A, U+201B.
                $text = if ($path -cmatch '\A[A-Za-z0-9_.\\/:-]+\z') { $path } else {
                    "'" + [System.Management.Automation.Language.CodeGeneration]::EscapeSingleQuotedStringContent($path) + "'"
                }
                [System.Management.Automation.CompletionResult]::new($text, $_.Name, 'ProviderContainer', $_.FullName)
            }
    }
}
