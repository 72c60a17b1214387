# bash completion for pell-x2-upgrade: commands, options, USB locations, firmware images.

# The USB locations of the Pell x2 remotes on the bus, as `pell-x2-upgrade list` shows them.
_pell_x2_upgrade_locations()
{
    "$1" list 2>/dev/null | awk 'NR > 1 && $1 != "-" { print $1 }'
}

_pell_x2_upgrade()
{
    local cur prev words cword split
    _init_completion -s -n = || return

    local global='-h --help -V --version -v --verbose -q --quiet --json'
    local command='' i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            list | upgrade | station | history) command=${words[i]}; break ;;
        esac
    done

    case $prev in
        --device | --port)
            COMPREPLY=($(compgen -W "$(_pell_x2_upgrade_locations "${words[0]}")" -- "$cur"))
            return ;;
        --log | --history)
            _filedir
            return ;;
        --serial | --serial-prefix | --expect-version | --sha256 | --jobs | --since | --limit)
            return ;;
    esac
    $split && return

    case $cur in
        --wait=*)
            return ;;
        --color=*)
            COMPREPLY=($(compgen -W 'never auto always' -- "${cur#--color=}"))
            return ;;
        -*)
            local options=$global
            case $command in
                upgrade) options+=' --device --serial --all --wait --wait= --expect-version --history --no-history --color=' ;;
                station) options+=' --port --serial-prefix --expect-version --sha256 --log --jobs --settle --history --no-history --color=' ;;
                history) options+=' --serial --device --failed --since --limit --history' ;;
            esac
            COMPREPLY=($(compgen -W "$options" -- "$cur"))
            [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
            return ;;
    esac

    case $command in
        '') COMPREPLY=($(compgen -W 'list upgrade station history' -- "$cur")) ;;
        upgrade | station) _filedir bin ;;
    esac
} &&
    complete -F _pell_x2_upgrade pell-x2-upgrade pell-x2-upgrade-demo
