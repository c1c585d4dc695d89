-- sys: cooperative tasks (coroutines), waits, callback timers and
-- publish/subscribe, driven by the main loop over rtos.receive.
local sys = {}

-- Timer ids: sys.wait uses ids below TASK_TIMER_ID_MAX, callback timers the
-- ids above it, so a timer message tells by its id which kind it is.
local TASK_TIMER_ID_MAX = 0x1FFFFF
local MSG_TIMER_ID_MAX = 0x7FFFFF

local taskTimerId = 0
local msgId = TASK_TIMER_ID_MAX
-- id -> waiting task (wait timers) or callback (callback timers)
local timerPool = {}
-- task -> id of the timer it waits on
local taskTimerPool = {}
-- id -> extra arguments of a callback timer (table.pack form)
local para = {}
-- topic -> set of subscribers (functions or tasks)
local subscribers = {}
-- published messages not delivered yet (table.pack form), from
-- messageQueue[queueHead] to messageQueue[queueTail]
local messageQueue = {}
local queueHead, queueTail = 1, 0

SCRIPT_LIB_VER = "2.3.2"
COROUTINE_ERROR_ROLL_BACK = true
COROUTINE_ERROR_RESTART = true

local unpack = table.unpack

-- Resumes a task; a task that raised is logged and, by default, raised again
-- from the main loop 500 ms later, which ends the interpreter.
function sys.coresume(...)
    local co = ...
    local ret = table.pack(coroutine.resume(...))
    if not ret[1] then
        local message = tostring(ret[2])
        local trace = debug.traceback(co)
        if type(trace) == "string" and trace ~= "" then
            message = message .. "\r\n" .. trace
        end
        log.error("coroutine.resume", message)
        if COROUTINE_ERROR_ROLL_BACK then
            sys.timerStart(assert, 500, false, message)
        elseif COROUTINE_ERROR_RESTART then
            rtos.reboot()
        end
    end
    return unpack(ret, 1, ret.n)
end

function sys.check_task()
    local co, ismain = coroutine.running()
    if ismain then
        error(debug.traceback("attempt to yield from outside a coroutine"))
    end
    return co
end

-- Waits ms milliseconds, or until a publication the task is subscribed to
-- resumes it (its values are returned then). sys.wait(0) still goes through a
-- timer: the task yields and comes back on that timer's message, so messages
-- already waiting are handled first.
function sys.wait(ms)
    local co = sys.check_task()
    repeat
        if taskTimerId >= TASK_TIMER_ID_MAX - 1 then
            taskTimerId = 0
        else
            taskTimerId = taskTimerId + 1
        end
    until timerPool[taskTimerId] == nil
    local timerid = taskTimerId
    taskTimerPool[co] = timerid
    timerPool[timerid] = co
    if 1 ~= rtos.timer_start(timerid, ms) then
        log.debug("rtos.timer_start error")
        -- nothing will fire: the id is free again
        taskTimerPool[co] = nil
        timerPool[timerid] = nil
        return
    end
    local message = table.pack(coroutine.yield())
    if message.n ~= 0 then
        rtos.timer_stop(timerid)
        taskTimerPool[co] = nil
        timerPool[timerid] = nil
        return unpack(message, 1, message.n)
    end
end

local function waitTopic(id, ms)
    local co = sys.check_task()
    sys.subscribe(id, co)
    local message
    if ms then
        message = table.pack(sys.wait(ms))
    else
        message = table.pack(coroutine.yield())
    end
    sys.unsubscribe(id, co)
    return message
end

function sys.waitUntil(id, ms)
    local message = waitTopic(id, ms)
    return message[1] ~= nil, unpack(message, 2, message.n)
end

function sys.waitUntilExt(id, ms)
    local message = waitTopic(id, ms)
    if message[1] ~= nil then
        return unpack(message, 1, message.n)
    end
    return false
end

function sys.waitUntilMsg(id)
    local message = waitTopic(id)
    return unpack(message, 2, message.n)
end

function sys.taskInit(fun, ...)
    local co = coroutine.create(fun)
    sys.coresume(co, ...)
    return co
end

-- Argument lists are equal when both have the same length and equal elements;
-- no arguments match a timer without recorded arguments.
local function sameArgs(given, recorded)
    if recorded == nil then
        return given.n == 0
    end
    if given.n ~= recorded.n then
        return false
    end
    for i = 1, given.n do
        if given[i] ~= recorded[i] then
            return false
        end
    end
    return true
end

local function isTimerOf(entry, fnc)
    return entry == fnc or (type(entry) == "table" and entry.cb == fnc)
end

function sys.timerStop(val, ...)
    if type(val) == "number" then
        timerPool[val] = nil
        para[val] = nil
        rtos.timer_stop(val)
        return
    end
    local args = table.pack(...)
    for k, v in pairs(timerPool) do
        if isTimerOf(v, val) and sameArgs(args, para[k]) then
            rtos.timer_stop(k)
            timerPool[k] = nil
            para[k] = nil
            return
        end
    end
end

function sys.timerStopAll(fnc)
    for k, v in pairs(timerPool) do
        if isTimerOf(v, fnc) then
            rtos.timer_stop(k)
            timerPool[k] = nil
            para[k] = nil
        end
    end
end

-- Starts a callback timer (repeat 0: once, -1: for ever); returns its id, or
-- nothing when no timer could be started.
function sys.timerAdvStart(fnc, ms, _repeat, ...)
    sys.timerStop(fnc, ...)
    repeat
        if msgId >= MSG_TIMER_ID_MAX then
            msgId = TASK_TIMER_ID_MAX
        end
        msgId = msgId + 1
    until timerPool[msgId] == nil
    local id = msgId
    timerPool[id] = fnc
    if 1 ~= rtos.timer_start(id, ms, _repeat) then
        timerPool[id] = nil
        return
    end
    if select("#", ...) ~= 0 then
        para[id] = table.pack(...)
    end
    return id
end

function sys.timerStart(fnc, ms, ...)
    return sys.timerAdvStart(fnc, ms, 0, ...)
end

function sys.timerLoopStart(fnc, ms, ...)
    return sys.timerAdvStart(fnc, ms, -1, ...)
end

function sys.timerIsActive(val, ...)
    if type(val) == "number" then
        return timerPool[val]
    end
    local args = table.pack(...)
    for k, v in pairs(timerPool) do
        if v == val and sameArgs(args, para[k]) then
            return true
        end
    end
end

function sys.subscribe(id, callback)
    if type(id) == "table" then
        for _, v in ipairs(id) do
            sys.subscribe(v, callback)
        end
        return
    end
    if not subscribers[id] then
        subscribers[id] = {}
    end
    subscribers[id][callback] = true
end

function sys.unsubscribe(id, callback)
    if type(id) == "table" then
        for _, v in ipairs(id) do
            sys.unsubscribe(v, callback)
        end
        return
    end
    local subs = subscribers[id]
    if subs and callback ~= nil then
        subs[callback] = nil
        if next(subs) == nil then
            subscribers[id] = nil
        end
    end
end

-- Queued only: nothing is delivered until the main loop runs.
function sys.publish(...)
    queueTail = queueTail + 1
    messageQueue[queueTail] = table.pack(...)
end

-- Delivers every queued publication, also those published while delivering,
-- in order; each is taken from the head in constant time.
local function dispatch()
    while queueHead <= queueTail do
        local message = messageQueue[queueHead]
        messageQueue[queueHead] = nil
        queueHead = queueHead + 1
        local subs = subscribers[message[1]]
        if subs then
            -- a copy, so callbacks may subscribe and unsubscribe
            local list = {}
            for callback in pairs(subs) do
                list[#list + 1] = callback
            end
            for _, callback in ipairs(list) do
                if type(callback) == "function" then
                    callback(unpack(message, 2, message.n))
                elseif type(callback) == "thread" then
                    sys.coresume(callback, unpack(message, 1, message.n))
                end
            end
        end
    end
    -- empty: the next burst starts at the front again
    queueHead, queueTail = 1, 0
end

function sys.safeRun()
    dispatch()
    local msg, param, exparam = rtos.receive(rtos.INF_TIMEOUT)
    if msg ~= rtos.MSG_TIMER or timerPool[param] == nil then
        return
    end
    if param < TASK_TIMER_ID_MAX then
        local task = timerPool[param]
        timerPool[param] = nil
        if taskTimerPool[task] == param then
            taskTimerPool[task] = nil
            sys.coresume(task)
        end
    else
        local cb = timerPool[param]
        if exparam == 0 then
            timerPool[param] = nil
        end
        local args = para[param]
        if args ~= nil then
            if exparam == 0 then
                para[param] = nil
            end
            cb(unpack(args, 1, args.n))
        else
            cb()
        end
    end
end

function sys.run()
    while true do
        sys.safeRun()
    end
end

if SYSP then
    sys.run = function() end
end

_G.sys_pub = sys.publish

return sys
