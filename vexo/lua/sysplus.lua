-- sysplus: named task message queues and the wait objects that C libraries
-- hand back to scripts.
local sys = require("sys")

local sysplus = {}
local unpack = table.unpack

-- Wait objects {w = topic, r = results or nil}: reading "wait" or "cb" gives a
-- function bound to the object's topic and results.
local function unpackResults(r)
    return unpack(r, 1, r.n or #r)
end

sysplus.cwaitMt = {
    wait = function(t, r)
        return function()
            if type(r) == "table" then
                return unpackResults(r)
            end
            return sys.waitUntilMsg(t)
        end
    end,
    cb = function(t, r)
        return function(f)
            if type(f) ~= "function" then
                return
            end
            sys.taskInit(function()
                if type(r) == "table" then
                    f(unpackResults(r))
                    return
                end
                f(sys.waitUntilMsg(t))
            end)
        end
    end,
}
sysplus.cwaitMt.__index = function(t, i)
    if i == "wait" or i == "cb" then
        return sysplus.cwaitMt[i](rawget(t, "w"), rawget(t, "r"))
    end
end

_G.sys_cw = function(w, ...)
    local t = {w = w}
    if select("#", ...) > 0 then
        t.r = table.pack(...)
    end
    return setmetatable(t, sysplus.cwaitMt)
end

-- task name -> {msgQueue = {{p1, p2, p3, p4}, ...}, To = time-out flag, cb}
local taskList = {}

function sysplus.taskInitEx(fun, taskName, cbFun, ...)
    taskList[taskName] = {msgQueue = {}, To = false, cb = cbFun}
    return sys.taskInit(fun, ...)
end

function sysplus.taskDel(taskName)
    taskList[taskName] = nil
end

local function waitTo(taskName)
    -- the task may have been deleted while its time-out ran
    if taskList[taskName] then
        taskList[taskName].To = true
        sys.publish(taskName)
    end
end

-- Passes a message that is not the awaited one to the task's callback.
local function pass(task, msg)
    if type(task.cb) == "function" then
        task.cb(msg)
    end
end

function sysplus.waitMsg(taskName, target, ms)
    local task = taskList[taskName]
    if task == nil then
        log.error("sysplus", "sys.taskInitEx启动的task才能使用waitMsg")
        return false
    end
    local msg = false
    if #task.msgQueue > 0 then
        msg = table.remove(task.msgQueue, 1)
        if target == nil or msg[1] == target then
            return msg
        end
        pass(task, msg)
    end
    sys.subscribe(taskName, coroutine.running())
    sys.timerStop(waitTo, taskName)
    if ms and ms ~= 0 then
        sys.timerStart(waitTo, ms, taskName)
    end
    task.To = false
    local finish = false
    while not finish do
        coroutine.yield()
        if #task.msgQueue > 0 then
            msg = table.remove(task.msgQueue, 1)
            if target == nil or msg[1] == target then
                finish = true
            else
                pass(task, msg)
            end
        elseif task.To then
            finish = true
        end
    end
    if task.To then
        msg = nil
    end
    task.To = false
    sys.timerStop(waitTo, taskName)
    sys.unsubscribe(taskName, coroutine.running())
    return msg
end

function sysplus.sendMsg(taskName, param1, param2, param3, param4)
    local task = taskList[taskName]
    if task ~= nil then
        table.insert(task.msgQueue, {param1, param2, param3, param4})
        sys.publish(taskName)
        return true
    end
    return false
end

function sysplus.cleanMsg(taskName)
    local task = taskList[taskName]
    if task ~= nil then
        task.msgQueue = {}
        return true
    end
    return false
end

function sysplus.taskCB(taskName, msg)
    local task = taskList[taskName]
    if task ~= nil and type(task.cb) == "function" then
        task.cb(msg)
        return
    end
    log.error(taskName, "no cb fun")
end

_G.sys_send = sysplus.sendMsg
_G.sys_wait = sysplus.waitMsg

return sysplus
